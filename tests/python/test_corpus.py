"""Every real shop page of the shared corpus through both build paths."""
import glob
import os

import pytest

import graphfile
import vyr
from conftest import CORPUS

FILES = sorted(glob.glob(os.path.join(CORPUS, "**", "*.htm*"), recursive=True))


@pytest.mark.skipif(not FILES, reason="shared corpus not present")
def test_corpus_builds_identically_from_memory_and_from_a_directory(tmp_path):
    flat = tmp_path / "pages"
    flat.mkdir()
    for i, path in enumerate(FILES):
        os.symlink(path, str(flat / ("%03d-%s" % (i, os.path.basename(path)))))
    # The directory build folds in byte order of the paths; the batch gets that order.
    names = sorted((n for n in os.listdir(str(flat)) if n.rsplit(".", 1)[-1] in ("html", "htm")), key=os.fsencode)
    pages = []
    for name in names:
        with open(str(flat / name), "rb") as f:
            pages.append(f.read().decode("utf-8", "replace"))

    from_memory = str(tmp_path / "memory.bin")
    from_dir = str(tmp_path / "dir.bin")
    size = vyr.build_graph(pages, from_memory)
    count, dir_size = vyr.build_graph_from_dir(str(flat), from_dir)
    assert count == len(names) == len(FILES)
    assert size == dir_size
    with open(from_memory, "rb") as a, open(from_dir, "rb") as b:
        assert a.read() == b.read()

    nodes, edges = graphfile.read_graph(from_memory)
    kinds = {n[0] for n in nodes}
    assert "Product" in kinds and "Offer" in kinds
    assert all(0 <= s < len(nodes) and 0 <= d < len(nodes) for s, _, d in edges)


def _first_priced(tmp_path, html):
    g = str(tmp_path / "one.bin")
    vyr.build_graph([html], g)
    for row in vyr.query(g, "MATCH (p:Product) RETURN p.name, p.price, p.currency"):
        if row["p.price"] is not None:
            return (row["p.name"] or "").strip().lower(), row["p.price"], row["p.currency"]
    return None


@pytest.mark.skipif(not FILES, reason="shared corpus not present")
def test_a_product_marked_up_in_two_syntaxes_gets_one_price(tmp_path):
    # Each page is read once through its JSON-LD alone and once through its
    # microdata alone (the other syntax and the meta prices made unreadable);
    # where both describe the same product, both give its price and currency.
    import re
    no_meta = re.compile(r"(?i)price:amount|og:price")
    compared = []
    for path in FILES:
        with open(path, "rb") as f:
            html = no_meta.sub("gone", f.read().decode("utf-8", "replace"))
        jsonld = _first_priced(tmp_path, re.sub(r"(?i)itemprop", "data-gone", html))
        microdata = _first_priced(tmp_path, re.sub(r"(?i)application/ld\+json", "application/x-gone", html))
        if jsonld and microdata and jsonld[0] == microdata[0]:
            compared.append((os.path.basename(path), jsonld[1:], microdata[1:]))
    assert len(compared) >= 5
    assert [c for c in compared if c[1] != c[2]] == []
