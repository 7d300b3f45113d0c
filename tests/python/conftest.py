import os
import re
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import graphfile  # noqa: E402

CORPUS = os.path.join(HERE, "..", "..", "..", "shared", "corpus")


@pytest.fixture
def tiny_graph(tmp_path):
    """A product with an offer and a brand, as a graph file."""
    return graphfile.write_graph(
        str(tmp_path / "graph.bin"),
        [
            ("Product", "p1", "Phone", '{"price":"199.00","url":"https://shop.example/products/phone"}'),
            ("Offer", "p1#offer", "", '{"price":"199.00"}'),
            ("Brand", "Acme", "Acme", '"Acme"'),
        ],
        [(0, "Offers", 1), (0, "Brand", 2)],
    )


def as_a_browser_reads(raw):
    """A corpus page's text as the build decodes files: the corpus declares
    charsets only in a <meta>, and its one page not in UTF-8 says iso-8859-1,
    which browsers read as windows-1252."""
    m = re.search(rb"<meta[^>]*charset\s*=\s*[\"']?\s*([\w-]+)", raw[:1024], re.I)
    latin = m and m.group(1).lower() in (b"iso-8859-1", b"latin1", b"windows-1252")
    return raw.decode("cp1252" if latin else "utf-8", "replace")
