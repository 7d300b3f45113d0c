"""Web archives (WARC, ARC) as inputs of the file builds, through the module
and the shell tool, and the charset differential: legacy-charset pages in a
WARC give the graph their UTF-8 originals give as (url, html) items."""
import os
import subprocess

import pytest

import charset_warc
import graphfile
import vyr

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = next((p for p in (os.path.join(HERE, "..", "..", "..", "shared"),
                           os.path.join(HERE, "..", "..", "..", "..", "shared"))
               if os.path.isdir(os.path.join(p, "warc"))), None)
needs_shared = pytest.mark.skipif(SHARED is None, reason="no shared test data")


def warc(name):
    return os.path.join(SHARED, "warc", name)


def graph_of(path):
    """Nodes as (kind, id, name, props) and edges as (source id, rel, target id), as sets."""
    nodes, edges = graphfile.read_graph(path)
    ids = [(n[0], n[1]) for n in nodes]
    return set(nodes), {(ids[s], rel, ids[d]) for s, rel, d in edges}


@needs_shared
def test_archives_are_read_and_every_record_is_counted(tmp_path):
    out = str(tmp_path / "g.bin")
    # The text extract is an archive by its bytes, not its name: its
    # conversion record is counted, not refused.
    s = vyr.build_graph_from_files([warc("warcfile.warc.gz"), warc("whirlwind.warc.gz"),
                                    warc("whirlwind.warc.wet.gz")], out)
    assert s.archive_pages == 17
    assert s.skipped_records == {"warcinfo": 3, "request": 18, "metadata": 17, "conversion": 1}
    assert s.damage == ()
    assert s.pages_read == 17 and s.pages_found == 3 and s.skipped == ()


@needs_shared
def test_damage_is_listed_or_under_strict_raises_and_writes_nothing(tmp_path):
    out = tmp_path / "g.bin"
    s = vyr.build_graph_from_files([warc("clipped.warc.gz")], str(out))
    assert s.archive_pages == 1
    assert s.damage == ((warc("clipped.warc.gz"), 0,
                         "record is cut short (75207 of 88275 bytes): gzip member is truncated"),)
    out.unlink()
    with pytest.raises(ValueError, match="damaged archive at offset 0: record is cut short"):
        vyr.build_graph_from_files([warc("clipped.warc.gz")], str(out), strict=True)
    assert not out.exists()


@needs_shared
def test_shell_tool_reads_archives(tmp_path):
    tool = os.environ.get("VYR_TOOL", "vyr")
    out = str(tmp_path / "g.bin")
    done = subprocess.run([tool, "build", warc("example-trunc.warc"), warc("IAH-urls-wget.warc.gz"), out],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "archives read           2\n" in done.stdout
    assert "archive pages           3\n" in done.stdout
    assert ("archive records skipped 37: request 17, warcinfo 3, resource 3, redirect 9, non-HTML body 5\n"
            in done.stdout)
    assert '"%s" at offset 2560: no record at this offset\n' % warc("example-trunc.warc") in done.stdout
    strict = subprocess.run([tool, "build", "--strict", warc("example-trunc.warc"), out],
                            capture_output=True, text=True)
    assert strict.returncode == 1
    assert "damaged archive at offset 2560" in strict.stderr


@needs_shared
def test_legacy_charset_pages_give_the_graph_of_their_utf8_originals(tmp_path):
    pages = charset_warc.make_pages(os.path.join(SHARED, "corpus"))
    assert len({p["label"] for p in pages}) >= 8  # many charsets, every way of declaring them
    assert {p["mode"] for p in pages} == {"header", "meta", "both", "bom"}
    archive = str(tmp_path / "charsets.warc.gz")
    charset_warc.write_warc(pages, archive)
    from_archive, from_items = str(tmp_path / "a.bin"), str(tmp_path / "b.bin")
    s = vyr.build_graph_from_files([archive], from_archive)
    assert s.archive_pages == len(pages) and s.damage == ()
    vyr.build_graph([(p["url"], p["html"]) for p in pages], from_items)
    assert graph_of(from_archive) == graph_of(from_items)
    # The pages as archive_pages hands them out, in file order, give the file build's graph byte for byte.
    from_pairs = str(tmp_path / "c.bin")
    vyr.build_graph(list(vyr.archive_pages(archive)), from_pairs)
    assert open(from_pairs, "rb").read() == open(from_archive, "rb").read()


@needs_shared
@pytest.mark.parametrize("name", ["warcfile.warc.gz", "example.arc.gz", "clipped.warc.gz"])
def test_archive_pages_build_the_graph_the_file_build_does(tmp_path, name):
    pages = list(vyr.archive_pages(warc(name)))
    assert pages and all(isinstance(u, str) and isinstance(h, str) for u, h in pages)
    from_pages, from_file = str(tmp_path / "pages.bin"), str(tmp_path / "file.bin")
    vyr.build_graph(pages, from_pages)
    summary = vyr.build_graph_from_files([warc(name)], from_file, jobs=1)
    assert len(pages) == summary.archive_pages
    with open(from_pages, "rb") as a, open(from_file, "rb") as b:
        assert a.read() == b.read()


@needs_shared
def test_archive_pages_errors_name_the_file(tmp_path):
    with pytest.raises(ValueError, match="damaged archive at offset 0") as e:
        list(vyr.archive_pages(warc("clipped.warc.gz"), strict=True))
    assert "clipped.warc.gz" in str(e.value)
    with pytest.raises(ValueError, match="nowhere.warc"):
        vyr.archive_pages(str(tmp_path / "nowhere.warc"))
    text = tmp_path / "notes.warc"
    text.write_text("just some notes\n")
    with pytest.raises(ValueError, match="notes.warc.*not a WARC or ARC file"):
        next(vyr.archive_pages(str(text)))
    with pytest.raises(TypeError, match="path"):
        vyr.archive_pages(b"x.warc")
    names = list(vars(vyr))
    assert names.index("archive_pages") > names.index("__version__") and "archive_pages" not in vyr.__all__


CYRILLIC_PAGE = (
    '<html><head><meta charset="windows-1251"><title>x</title>'
    '<script type="application/ld+json">{"@context": "https://schema.org", "@type": "Product",'
    ' "name": "Чайник электрический", "sku": "ke-1",'
    ' "offers": {"@type": "Offer", "price": "1990", "priceCurrency": "RUB"}}</script>'
    '</head><body></body></html>').encode("cp1251")


def test_bytes_items_are_decoded_by_charset_and_keep_their_url(tmp_path):
    out = str(tmp_path / "g.bin")
    url = "https://shop.example.ru/p/ke-1"
    for items in ([CYRILLIC_PAGE], [(url, CYRILLIC_PAGE)]):
        vyr.build_graph(items, out)
        rows = vyr.query(out, "MATCH (p:Product) RETURN p.name AS name, p.url AS url")
        assert [r["name"] for r in rows] == ["Чайник электрический"]
    assert rows[0]["url"] == url
    # A bytes item and the str it decodes to give the same graph.
    as_str = str(tmp_path / "s.bin")
    vyr.build_graph([(url, CYRILLIC_PAGE.decode("cp1251"))], as_str)
    assert open(out, "rb").read() == open(as_str, "rb").read()
    merged = str(tmp_path / "m.bin")
    vyr.merge_graph("", [(url, CYRILLIC_PAGE)], [], merged)
    assert open(merged, "rb").read() == open(as_str, "rb").read()


@pytest.mark.parametrize("item, named", [
    (3, "item 1 is int"),
    (("https://a.example/", 3), "item 1 is tuple"),
    ((b"https://a.example/", b"<p>"), "item 1 is tuple"),
    (bytearray(b"<p>"), "item 1 is bytearray"),
])
def test_a_page_of_another_type_is_a_type_error_naming_it(tmp_path, item, named):
    with pytest.raises(TypeError, match="argument 'pages' must be .*" + named):
        vyr.build_graph([b"<p>", item], str(tmp_path / "g.bin"))
