"""merge_graph and the graph file as callers see it."""
import json
import os
import re
import stat
import subprocess
import sys

import pytest
from hypothesis import given, settings, strategies as st

import graphfile
import vyr

CORRUPT = "archive access (corrupt graph.bin?)"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_missing_or_empty_existing_path_is_a_fresh_build(tmp_path):
    fresh = str(tmp_path / "fresh.bin")
    vyr.build_graph([], fresh)
    for existing in ["", str(tmp_path / "nope.bin"), str(tmp_path)]:
        out = str(tmp_path / "out.bin")
        vyr.merge_graph(existing, [], [], out)
        assert read(out) == read(fresh)


@pytest.mark.parametrize("content", [b"", b"x" * 55, b"\0" * 64, b"garbage!" * 100])
def test_corrupt_existing_file_is_refused(tmp_path, content):
    existing = tmp_path / "g.bin"
    existing.write_bytes(content)
    out = tmp_path / "out.bin"
    with pytest.raises(ValueError) as e:
        vyr.merge_graph(str(existing), [], [], str(out))
    assert str(e.value) in (CORRUPT, "graph.bin magic mismatch: got [0, 0, 0, 0], expected [86, 89, 82, 49]")
    assert not out.exists()


def test_refused_file_ends_a_large_batch_at_once(tmp_path):
    # The work ends before it reads a page, with more page text to come than
    # a call holds at once (32 MiB): the call raises at once. Waiting for
    # releases that never come would hold it up a second per 8 MiB block
    # still to convert, nine seconds and more here.
    existing = tmp_path / "g.bin"
    existing.write_bytes(b"garbage!" * 100)
    child = ("import sys, time, vyr\n"
             "pages = ['<p>' + '\\u00e9' * 1_000_000 + '</p>%d' % i for i in range(100)]\n"
             "t = time.monotonic()\n"
             "try:\n"
             "    vyr.merge_graph(sys.argv[1], pages, [], sys.argv[2])\n"
             "except ValueError as e:\n"
             "    print('%.3f %s' % (time.monotonic() - t, e))\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(vyr.__file__))
    done = subprocess.run([sys.executable, "-c", child, str(existing), str(tmp_path / "out.bin")],
                          capture_output=True, text=True, env=env, timeout=120)
    seconds, _, message = done.stdout.strip().partition(" ")
    assert message == CORRUPT, done.stderr
    assert float(seconds) < 4
    assert not (tmp_path / "out.bin").exists()


def test_merge_in_place_reproduces_the_file(tiny_graph):
    before = read(tiny_graph)
    assert vyr.merge_graph(tiny_graph, [], [], tiny_graph) == len(before)
    assert read(tiny_graph) == before


def test_removal_takes_along_what_only_the_removed_product_pointed_to(tmp_path):
    path = graphfile.write_graph(
        str(tmp_path / "g.bin"),
        [
            ("Product", "a", "A", '{"url":"https://s/a"}'),
            ("Offer", "a#offer", "", '{"url":"https://s/a"}'),
            ("Product", "b", "B", '{"url":"https://s/b"}'),
            ("Brand", "Acme", "Acme", '"Acme"'),
            ("Review", "a#review", "", "{}"),
            ("Person", "Ann", "Ann", "{}"),
        ],
        [(0, "Offers", 1), (0, "Brand", 3), (2, "Brand", 3), (0, "Review", 4), (4, "Author", 5)],
    )
    out = str(tmp_path / "out.bin")
    vyr.merge_graph(path, [], ["https://s/a", "https://s/unknown"], out)
    expected = graphfile.encode(
        [
            ("Product", "b", "B", '{"url":"https://s/b"}'),
            ("Brand", "Acme", "Acme", '"Acme"'),
        ],
        [(0, "Brand", 1)],
    )
    assert read(out) == expected


def ld_page(products):
    blocks = "".join('<script type="application/ld+json">%s</script>' % json.dumps(p) for p in products)
    return "<html><head>%s</head><body><p>shop</p></body></html>" % blocks


# Products with offers, ratings and reviews; brands and review authors are
# shared between products (and pages) and described the same way each time.
PRODUCT = st.builds(
    lambda sku, name, prices, rating, authors, brand: {
        "@type": "Product", "sku": sku, "name": name,
        "brand": {"@type": "Brand", "name": brand},
        "offers": [{"@type": "Offer", "price": p, "priceCurrency": "EUR"} for p in prices],
        **({"aggregateRating": {"@type": "AggregateRating", "ratingValue": rating}} if rating else {}),
        "review": [{"@type": "Review", "reviewBody": "ok", "author": {"@type": "Person", "name": a}}
                   for a in authors],
    },
    sku=st.sampled_from(["S1", "S2", "S3", "S4", "S5"]),
    name=st.sampled_from(["Lamp", "Kettle", ""]),
    prices=st.lists(st.sampled_from(["5.00", "7.50", "12"]), max_size=2),
    rating=st.sampled_from(["", "4.5", "3"]),
    authors=st.lists(st.sampled_from(["Ann", "Bob"]), max_size=2),
    brand=st.sampled_from(["Acme", "Bolt"]),
)


@settings(max_examples=25, deadline=None, database=None)
@given(products=st.lists(st.lists(PRODUCT, min_size=1, max_size=3), min_size=1, max_size=4))
def test_merging_pages_already_in_the_graph_changes_nothing(tmp_path_factory, products):
    pages = [ld_page(ps) for ps in products]
    out = str(tmp_path_factory.mktemp("merge") / "g.bin")
    vyr.build_graph(pages, out)
    built = read(out)
    for _ in range(2):
        assert vyr.merge_graph(out, pages, [], out) == len(built)
        assert read(out) == built
    # The last page alone is in the graph too, unless an earlier page also
    # described one of its products (then the earlier text is what the
    # graph holds where the two differ).
    last = {p["sku"] for p in products[-1]}
    if not any(p["sku"] in last for ps in products[:-1] for p in ps):
        vyr.merge_graph(out, [pages[-1]], [], out)
        assert read(out) == built


def test_merging_a_page_again_records_its_edges_once(tmp_path):
    page = ld_page([{"@type": "Product", "sku": "S", "name": "Lamp", "offers": {"price": "5"},
                     "aggregateRating": {"ratingValue": "4"}}])
    out = str(tmp_path / "g.bin")
    vyr.build_graph([page], out)
    for _ in range(3):
        vyr.merge_graph(out, [page], [], out)
    assert vyr.query(out, "MATCH (p:Product)-[:Offers]->(o) RETURN count(*) AS n") == [{"n": 1}]
    assert vyr.query(out, "MATCH (p:Product)-[:AggregateRating]->(r) RETURN count(*) AS n") == [{"n": 1}]


def test_failed_write_keeps_the_previous_file_and_leaves_no_temporary_file(tiny_graph):
    before = read(tiny_graph)
    # A file size limit below the graph's makes writing the temporary file
    # fail, in a process of its own.
    script = (
        "import resource, signal, sys, vyr\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))\n"
        "try:\n"
        "    vyr.merge_graph(sys.argv[1], [], [], sys.argv[1])\n"
        "except ValueError as e:\n"
        "    print(e)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, tiny_graph], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), check=True)
    assert done.stdout == "write tmp graph.bin\n"
    assert read(tiny_graph) == before
    assert os.listdir(os.path.dirname(tiny_graph)) == ["graph.bin"]


def test_out_path_onto_a_directory_leaves_no_temporary_file(tiny_graph, tmp_path):
    os.mkdir(tmp_path / "dir.bin")
    with pytest.raises(ValueError, match=r"^atomic rename graph\.bin$"):
        vyr.merge_graph(tiny_graph, [], [], str(tmp_path / "dir.bin"))
    assert sorted(os.listdir(tmp_path)) == ["dir.bin", "graph.bin"]


def test_merge_keeps_the_mode_and_a_symlinked_out_path(tiny_graph, tmp_path):
    os.chmod(tiny_graph, 0o600)
    vyr.merge_graph(tiny_graph, [], [], tiny_graph)
    assert stat.S_IMODE(os.stat(tiny_graph).st_mode) == 0o600

    link = tmp_path / "current.bin"
    os.symlink("graph.bin", link)
    vyr.merge_graph(tiny_graph, [], ["https://shop.example/products/phone"], str(link))
    assert os.readlink(link) == "graph.bin"
    assert graphfile.read_graph(tiny_graph) == ([], [])  # the brand went with its only product
    assert stat.S_IMODE(os.stat(tiny_graph).st_mode) == 0o600


def test_a_planted_temporary_link_is_not_followed(tiny_graph, tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    os.symlink(victim, tiny_graph + ".tmp")
    vyr.merge_graph(tiny_graph, [], ["https://shop.example/products/phone"], tiny_graph)
    assert victim.read_bytes() == b"keep"
    assert not os.path.islink(tiny_graph)
    assert graphfile.read_graph(tiny_graph) == ([], [])


def test_non_utf8_pool_is_an_internal_fault(tmp_path):
    path = graphfile.write_graph(str(tmp_path / "g.bin"), [("Product", b"\xff\xfe", "", "{}")])
    with pytest.raises(vyr.InternalFault) as e:
        vyr.merge_graph(path, [], [], str(tmp_path / "out.bin"))
    assert not isinstance(e.value, Exception)
    assert "string_pool utf8" in str(e.value)
    assert not (tmp_path / "out.bin").exists()


def test_build_graph_from_dir_selects_html_and_htm(tmp_path):
    pages = tmp_path / "pages"
    pages.mkdir()
    for name in ["a.html", "b.HTML", ".htm", "c.htm", "d.html.bak", "e.txt"]:
        (pages / name).write_text("<html></html>")
    (pages / "sub.html").mkdir()  # selected by name; unreadable as a page
    count, size = vyr.build_graph_from_dir(str(pages), str(tmp_path / "out" / "g.bin"))
    assert (count, size) == (3, 64)


def test_build_graph_from_dir_warns_when_it_finds_no_pages(tmp_path):
    (tmp_path / "crawl" / "shop-a").mkdir(parents=True)
    (tmp_path / "crawl" / "shop-a" / "p.html").write_text("<html></html>")
    (tmp_path / "crawl" / "shop-b").mkdir()
    (tmp_path / "empty").mkdir()
    cases = [
        ("crawl", '; the graph is empty (sub-folders are not searched: 2 here)'),
        ("empty", "; the graph is empty"),
    ]
    for name, tail in cases:
        with pytest.warns(UserWarning) as caught:
            assert vyr.build_graph_from_dir(str(tmp_path / name), str(tmp_path / "g.bin")) == (0, 64)
        assert [str(w.message) for w in caught] == ['no .html or .htm files in "%s"%s' % (tmp_path / name, tail)]


def test_build_graph_from_dir_errors(tmp_path, capfd):
    afile = tmp_path / "f"
    afile.write_text("x")
    with pytest.raises(ValueError, match=r"^Not a directory \(os error 20\)$"):
        vyr.build_graph_from_dir(str(afile), str(tmp_path / "g.bin"))
    with pytest.raises(ValueError, match=r"^No such file or directory \(os error 2\)$"):
        vyr.build_graph_from_dir(str(tmp_path / "missing"), str(tmp_path / "g.bin"))


def test_build_and_merge_from_files_return_what_they_did(tmp_path):
    crawl = tmp_path / "crawl"
    (crawl / "shop").mkdir(parents=True)
    for i, where in enumerate(["a.html", "shop/b.html", "shop/c.htm"]):
        (crawl / where).write_text(ld_page([{"@type": "Product", "sku": "P%d" % i, "name": "Phone %d" % i,
                                             "url": "https://shop.example/products/phone-%d" % i}]))
    os.symlink(str(tmp_path / "gone"), str(crawl / "dangling.html"))
    out = str(tmp_path / "g.bin")
    s = vyr.build_graph_from_files([str(crawl)], out, recursive=True, jobs=2)
    assert isinstance(s, vyr.BuildSummary)
    assert (s.pages_found, s.pages_read, s.pages_with_products, s.products) == (4, 3, 3, 3)
    assert s.skipped == ((str(crawl / "dangling.html"), "No such file or directory (os error 2)"),)
    assert s.bytes_written == os.path.getsize(out) and s.unmatched_urls == [] and s.removed_matched == 0
    # The shell tool's road: the same file as `vyr build` makes, and as the
    # pages themselves in path order.
    pages = [(crawl / w).read_text() for w in ["a.html", "shop/b.html", "shop/c.htm"]]
    reference = str(tmp_path / "reference.bin")
    vyr.build_graph(pages, reference)
    assert open(out, "rb").read() == open(reference, "rb").read()

    gone = "https://shop.example/products/phone-1"
    m = vyr.merge_graph_from_files(out, [], [gone, "https://shop.example/nowhere", gone], out)
    assert (m.pages_found, m.products, m.removed_matched) == (0, 2, 1)
    assert m.unmatched_urls == ["https://shop.example/nowhere"]
    (tmp_path / "empty" / "sub").mkdir(parents=True)
    with pytest.warns(UserWarning) as caught:
        assert vyr.build_graph_from_files([str(tmp_path / "empty")], out).pages_found == 0
    assert [str(w.message) for w in caught] == [
        'no .html or .htm files in "%s"; the graph is empty (1 sub-folders not searched; pass recursive=True)'
        % (tmp_path / "empty")]
    for paths, message in [
        ([str(tmp_path / "missing")], 'cannot list "%s": No such file or directory (os error 2)' % (tmp_path / "missing")),
        ([reference], 'cannot read "%s": not an .html or .htm file' % reference),
    ]:
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            vyr.build_graph_from_files(paths, out)
    with pytest.raises(ValueError, match="from 1 to 1024"):
        vyr.build_graph_from_files([], out, jobs=0)


def test_unreadable_file_is_skipped_with_one_line(tmp_path, capfd):
    pages = tmp_path / "pages"
    pages.mkdir()
    (pages / "ok.html").write_text("<html></html>")
    os.symlink(str(tmp_path / "dangling"), str(pages / "bad.html"))
    count, _ = vyr.build_graph_from_dir(str(pages), str(tmp_path / "g.bin"))
    assert count == 2
    err = capfd.readouterr().err
    assert err == 'vyr: skip "%s": No such file or directory (os error 2)\n' % (pages / "bad.html")


def test_query_on_missing_file_reports_open_first(tmp_path):
    path = str(tmp_path / 'we"ird.bin')
    with pytest.raises(ValueError) as e:
        vyr.query(path, "this is not a query")
    assert str(e.value) == 'open "%s"' % path.replace('"', '\\"')


PRODUCT_WITHOUT_ADDRESS = (
    '<html><head><script type="application/ld+json">'
    '{"@type":"Product","name":"Lamp","sku":"L1","image":"/img/lamp.jpg",'
    '"offers":{"price":"19.90","priceCurrency":"CHF"}}</script></head><body></body></html>'
)


def test_a_crawl_address_stands_for_the_one_the_page_lacks(tmp_path):
    g = str(tmp_path / "g.bin")
    url = "https://shop.example/p/lamp"
    vyr.build_graph([(url, PRODUCT_WITHOUT_ADDRESS)], g)
    [row] = vyr.query(g, "MATCH (p:Product) RETURN p.url, p.image, p.price, p.currency")
    assert row == {"p.url": url, "p.image": "/img/lamp.jpg", "p.price": "19.90", "p.currency": "CHF"}
    # ... so the product can be removed by the address the caller holds.
    vyr.merge_graph(g, [], [url], g)
    assert vyr.query(g, "MATCH (p:Product) RETURN p.name") == []


def test_pairs_and_plain_pages_mix_and_plain_pages_are_unchanged(tmp_path):
    plain, mixed = str(tmp_path / "plain.bin"), str(tmp_path / "mixed.bin")
    vyr.build_graph([PRODUCT_WITHOUT_ADDRESS, "<p>x</p>"], plain)
    vyr.build_graph([PRODUCT_WITHOUT_ADDRESS, ("not a url", "<p>x</p>")], mixed)
    assert read(plain) == read(mixed)  # a relative or non-http address is ignored


@pytest.mark.parametrize("item", [("https://a",), ("https://a", "<p>", "x"), ["https://a", "<p>"],
                                  (b"https://a", "<p>"), ("https://a", None)])
def test_other_page_items_are_still_type_errors(tmp_path, item):
    with pytest.raises(TypeError, match="pages"):
        vyr.build_graph([item], str(tmp_path / "g.bin"))
