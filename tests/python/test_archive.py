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
    s = vyr.build_graph_from_files([warc("warcfile.warc.gz"), warc("whirlwind.warc.gz")], out)
    assert s.archive_pages == 17
    assert s.skipped_records == {"warcinfo": 2, "request": 18, "metadata": 17}
    assert s.damage == ()
    assert s.pages_read == 17 and s.pages_found == 2 and s.skipped == ()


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
