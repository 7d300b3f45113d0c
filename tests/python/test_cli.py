"""The `vyr` tool end to end: build, inspect, query in three formats and
merge on the bundled examples and the real corpus, its errors and exit
codes, and Ctrl-C for the tool and for the module."""
import csv
import glob
import io
import json
import os
import signal
import subprocess
import sys
import time
import unicodedata

import pytest

import graphfile
import vyr
from conftest import CORPUS, HERE

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
TOOL = os.environ.get("VYR_TOOL") or os.path.join(ROOT, "build", "bin", "vyr")
EXAMPLES = os.path.join(ROOT, "examples", "pages")

pytestmark = pytest.mark.skipif(not os.path.exists(TOOL), reason="vyr tool not built")


def run(*args, **kwargs):
    return subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True, **kwargs)


def ok(*args):
    r = run(*args)
    assert r.returncode == 0, r.stderr
    return r.stdout


def summary(stdout):
    """The `name   value` lines of a build or merge summary."""
    out = {}
    for line in stdout.splitlines():
        if not line.startswith(" ") and "  " in line:
            key, value = line.split("  ", 1)
            out[key.strip()] = value.strip()
    return out


def columns(text):
    """Terminal columns taken by `text`, as a terminal shows it."""
    width = 0
    for ch in text:
        if unicodedata.combining(ch) or unicodedata.category(ch) == "Cf":
            continue
        width += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return width


def bar_columns(line):
    """The display columns at which each ' | ' separator of a table row starts."""
    out, at = [], 0
    parts = line.split(" | ")
    for part in parts[:-1]:
        at += columns(part)
        out.append(at)
        at += 3
    return out


def test_examples_build_inspect_query_merge(tmp_path):
    graph = tmp_path / "out" / "graph.bin"
    graph.parent.mkdir()  # a missing folder is an error, not made silently
    stats = summary(ok("build", EXAMPLES, graph))
    assert stats["pages read"] == "7" and stats["skipped files"] == "0"

    # The same pages through the module, in the tool's order (sorted paths).
    pages = [open(p, encoding="utf-8").read() for p in sorted(glob.glob(os.path.join(EXAMPLES, "*.html")))]
    reference = str(tmp_path / "reference.bin")
    vyr.build_graph(pages, reference)
    assert graph.read_bytes() == open(reference, "rb").read()
    assert stats["products"] == str(len(vyr.query(reference, "MATCH (p:Product) RETURN p")))

    inspect = ok("inspect", graph)
    counts = {row["k"]: row["n"] for row in vyr.query(reference, "MATCH (n) RETURN n.kind AS k, count(*) AS n")}
    for kind, n in counts.items():
        assert any(line.split() == [kind, str(n)] for line in inspect.splitlines()), kind
    assert "VYR1 version 6" in inspect and "price_cents" in inspect

    q = "MATCH (p:Product) RETURN p.name, p.price, p.price_score, p ORDER BY p.name"
    expected = vyr.query(reference, q)
    as_json = [json.loads(line) for line in ok("query", graph, q, "--format", "json").splitlines()]
    assert as_json == expected
    as_csv = list(csv.reader(io.StringIO(ok("query", graph, q, "--format", "csv"), newline="")))
    assert as_csv[0] == ["p.name", "p.price", "p.price_score", "p"]
    assert [r[0] for r in as_csv[1:]] == [r["p.name"] for r in expected]
    assert [r[2] for r in as_csv[1:]] == ["" if r["p.price_score"] is None else str(r["p.price_score"])
                                          for r in expected]
    table = ok("query", graph, q).splitlines()
    assert len(table) == len(expected) + 3 and table[-1] == "(%d rows)" % len(expected)

    # Merge: one page re-priced, one product removed, one URL matching nothing.
    recrawled = tmp_path / "recrawled"
    recrawled.mkdir()
    page = open(os.path.join(EXAMPLES, "harbor-audio-headphones.html"), encoding="utf-8").read()
    (recrawled / "harbor.html").write_text(page.replace("279.00", "249.00"), encoding="utf-8")
    removed = ["https://kaffeehaus.example/de/products/reinigungstabletten", "https://nowhere.example/x"]
    (tmp_path / "removed.txt").write_text("\n".join(removed) + "\n\n")
    merged = tmp_path / "merged.bin"
    stats = summary(ok("merge", graph, "--pages", recrawled, "--removed", tmp_path / "removed.txt", "-o", merged))
    assert stats["removed URLs"] == "1 of 2 matched"
    vyr.merge_graph(reference, [page.replace("279.00", "249.00")], removed, reference)
    assert merged.read_bytes() == open(reference, "rb").read()
    # Without -o the graph is updated in place.
    ok("merge", graph, "--pages", recrawled, "--removed", tmp_path / "removed.txt")
    assert graph.read_bytes() == merged.read_bytes()
    # Removals alone: a folder without pages is fine for a merge.
    (tmp_path / "none").mkdir()
    (tmp_path / "removed.txt").write_text("https://alpen-home.example/products/glass-kettle\n")
    stats = summary(ok("merge", graph, "--pages", tmp_path / "none", "--removed", tmp_path / "removed.txt"))
    assert stats["pages read"] == "0" and stats["removed URLs"] == "1 of 1 matched"
    assert int(stats["products"]) == len(vyr.query(reference, "MATCH (p:Product) RETURN p")) - 1


def test_table_aligns_wide_text_cuts_long_values_and_right_aligns_numbers(tmp_path):
    long_url = "https://shop.example/products/" + "x" * 80
    graph = graphfile.write_graph(
        str(tmp_path / "graph.bin"),
        [
            ("Product", "a", "電気ケトル 1.2L ステンレス", json.dumps({"url": long_url, "rank": 7})),
            ("Product", "b", "Kettle", json.dumps({"url": "https://shop.example/k", "rank": 12345})),
            ("Product", "c", "ｶﾞｼｬﾎﾟﾝ 半角", json.dumps({"rank": 3.5})),
            ("Product", "d", "e\u0301clair", json.dumps({"url": "https://shop.example/e"})),
        ],
        [],
    )
    lines = ok("query", graph, "MATCH (p:Product) RETURN p.name AS name, p.url AS url, p.rank AS rank").splitlines()
    header, rule, rows = lines[0], lines[1], lines[2:-1]
    assert header.startswith("name ") and rule.startswith("---")
    rule_bars = [i for i, c in enumerate(rule) if c == "+"]
    bars = [bar_columns(line) for line in [header] + rows]
    for line, at in zip([header] + rows, bars):
        assert [b + 1 for b in at] == rule_bars, line
    cells = {row.split(" | ")[0].strip(): [c for c in row.split(" | ")] for row in rows}
    cut = cells["電気ケトル 1.2L ステンレス"][1].rstrip()
    assert cut.endswith("…") and columns(cut) <= 40 and long_url.startswith(cut[:-1])
    assert cells["Kettle"][1].rstrip() == "https://shop.example/k"
    assert cells["ｶﾞｼｬﾎﾟﾝ 半角"][1].strip() == ""  # null shown as empty
    ranks = [cells[k][2] for k in ("電気ケトル 1.2L ステンレス", "Kettle", "ｶﾞｼｬﾎﾟﾝ 半角", "e\u0301clair")]
    assert ranks == ["    7", "12345", "  3.5", ""]


CORPUS_FILES = sorted(glob.glob(os.path.join(CORPUS, "**", "*.htm*"), recursive=True))


@pytest.mark.skipif(not CORPUS_FILES, reason="shared corpus not present")
def test_real_corpus_in_parallel_matches_the_module(tmp_path):
    graph = tmp_path / "corpus.bin"
    refused = run("build", CORPUS, graph)
    assert refused.returncode == 1 and "add --recursive" in refused.stderr and not graph.exists()
    stats = summary(ok("build", CORPUS, graph, "--recursive", "--jobs", "4"))
    selected = sorted(p for p in CORPUS_FILES if p.rsplit(".", 1)[-1] in ("html", "htm"))
    assert stats["pages read"] == str(len(selected))
    pages = [open(p, "rb").read().decode("utf-8", "replace") for p in selected]
    reference = str(tmp_path / "reference.bin")
    vyr.build_graph(pages, reference)
    assert graph.read_bytes() == open(reference, "rb").read()
    assert int(stats["products"]) > 0 and 0 < int(stats["pages with products"]) <= len(selected)
    ok("inspect", graph)
    q = "MATCH (p:Product)-[:Offers]->(o:Offer) RETURN p.name, o.price LIMIT 20"
    assert [json.loads(l) for l in ok("query", graph, q, "--format", "json").splitlines()] == vyr.query(reference, q)


def price_page(price):
    product = {"@context": "https://schema.org", "@type": "Product", "sku": "ONE", "name": "Kettle",
               "offers": {"@type": "Offer", "price": str(price), "priceCurrency": "EUR"}}
    return '<html><head><script type="application/ld+json">%s</script></head></html>' % json.dumps(product)


def test_every_road_folds_a_folder_in_path_order(tmp_path):
    # One product priced differently on each page, in files created in an
    # order unlike the sorted one: whatever the folder's listing order, the
    # later path's price wins on every road, and the files are identical.
    pages = tmp_path / "pages"
    pages.mkdir()
    # The last page read sets the price: pages are added until the folder's
    # listing ends on another page than the sorted order does.
    names = []
    for i in (7, 12, 3, 21, 0, 15, 9, 18, 1, 11, 5, 20, 14, 2, 23, 8, 17, 4, 22, 13):
        names.append("p%02d.html" % i)
        (pages / names[-1]).write_text(price_page(i + 10))
        if len(names) >= 12 and os.listdir(pages)[-1] != max(names):
            break
    else:
        pytest.skip("this file system lists the folder in sorted order")
    roads = {
        "module folder": lambda out: vyr.build_graph_from_dir(str(pages), out),
        "module files": lambda out: vyr.build_graph_from_files([str(pages)], out),
        "tool": lambda out: ok("build", pages, out),
        "tool files": lambda out: ok("build", *[pages / n for n in names], out),
    }
    files = {}
    for road, build in roads.items():
        out = str(tmp_path / (road.replace(" ", "-") + ".bin"))
        build(out)
        files[road] = open(out, "rb").read()
    reference = str(tmp_path / "reference.bin")
    vyr.build_graph([(pages / n).read_text() for n in sorted(names)], reference)
    assert files == {road: open(reference, "rb").read() for road in roads}
    assert vyr.query(reference, "MATCH (p:Product) RETURN p.price") == [{"p.price": str(int(max(names)[1:3]) + 10)}]


def test_skipped_files_are_listed_with_their_reason(tmp_path):
    pages = tmp_path / "pages"
    pages.mkdir()
    (pages / "good.html").write_text(open(os.path.join(EXAMPLES, "alpen-kettle.html"), encoding="utf-8").read())
    os.symlink(str(tmp_path / "gone"), str(pages / "dangling.html"))
    out = ok("build", pages, tmp_path / "g.bin")
    stats = summary(out)
    assert stats["pages read"] == "1" and stats["skipped files"] == "1"
    assert '"%s": No such file or directory (os error 2)' % (pages / "dangling.html") in out


def jsonld_page(i, filler=""):
    product = {"@context": "https://schema.org", "@type": "Product", "sku": "SKU-%d" % i, "name": "Kettle %d" % i,
               "description": "A kettle. " * 30, "url": "https://shop.example/products/kettle-%d" % i,
               "offers": {"@type": "Offer", "price": "%d.99" % i, "priceCurrency": "EUR"}}
    return ('<html><head><script type="application/ld+json">%s</script></head><body>%s</body></html>'
            % (json.dumps(product), filler))


def write_bytes(path, data):
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("args, message", [
    (["build", "{missing}", "{tmp}/g.bin"], 'cannot list "{missing}": No such file or directory (os error 2)'),
    (["build", "{file}", "{tmp}/g.bin"], 'cannot read "{file}": not an .html or .htm file'),
    (["build", "{empty}", "{tmp}/g.bin"], 'no .html or .htm files in "{empty}"'),
    (["build", "{pages}", "{tmp}"], 'cannot write "{tmp}": it is a directory'),
    (["build", "{pages}", "{file}/g.bin"], 'cannot write "{file}/g.bin": Not a directory (os error 20)'),
    (["build", "{pages}", "{missing}/g.bin"], 'cannot write "{missing}/g.bin": no folder "{missing}"'),
    (["merge", "{graph}", "--pages", "{pages}", "-o", "{missing}/g.bin"], 'cannot write "{missing}/g.bin": no folder'),
    (["query", "{tmp}", "MATCH (n) RETURN n"], '"{tmp}" is a directory, not a graph file'),
    (["query", "{file}", "MATCH (n) RETURN n"], '"{file}" is not a vyr graph file, or one cut short'),
    (["query", "{cut}", "MATCH (n) RETURN n"], '"{cut}" is not a vyr graph file, or one cut short'),
    (["query", "{empty_file}", "MATCH (n) RETURN n"], '"{empty_file}" is empty, not a vyr graph file'),
    (["merge", "{empty_file}", "--pages", "{pages}"], '"{empty_file}" is empty, not a vyr graph file'),
    (["query", "{missing}", "MATCH (n) RETURN n"], 'open "{missing}": No such file or directory (os error 2)'),
    (["query", "{graph}", "MATCH (n) RETURN n;;"], "unexpected char ';' at 18"),
    (["query", "{graph}", "MATCH (n) RETURN n", "--param", "x"], '--param wants name=value, got "x"'),
    (["query", "{graph}", "MATCH (n) RETURN n", "--format", "xml"], 'unknown format "xml"'),
    (["query", "{graph}", "-f", "{missing}"], 'open "{missing}": No such file'),
    (["inspect", "{file}"], '"{file}" is not a vyr graph file, or one cut short'),
    (["inspect", "{cut}"], '"{cut}" is not a vyr graph file, or one cut short'),
    (["inspect", "{tmp}"], '"{tmp}" is a directory, not a graph file'),
    (["merge", "{missing}", "--pages", "{pages}"], 'no graph file at "{missing}"'),
    (["merge", "{graph}", "--pages", "{pages}", "--removed", "{missing}"], 'open "{missing}": No such file'),
])
def test_bad_input_gives_one_line_and_exit_1(tmp_path, tiny_graph, args, message):
    places = {
        "tmp": str(tmp_path),
        "missing": str(tmp_path / "missing"),
        "file": str(write_bytes(tmp_path / "not-a-graph.bin", b"plain text, not a graph")),
        "empty": str(tmp_path / "empty"),
        "pages": EXAMPLES,
        "graph": str(tiny_graph),
        "empty_file": str(write_bytes(tmp_path / "empty.bin", b"")),
        "cut": str(write_bytes(tmp_path / "cut.bin", open(tiny_graph, "rb").read()[:100])),
    }
    os.mkdir(places["empty"])
    before = {p: open(p, "rb").read() for p in (places["file"], places["graph"], places["empty_file"])}
    r = run(*[a.format(**places) for a in args])
    assert r.returncode == 1
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vyr: " + message.format(**places)), r.stderr
    assert {p: open(p, "rb").read() for p in before} == before
    assert not (tmp_path / "g.bin").exists()


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any directory")
def test_unreadable_folders(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    (tmp_path / "crawl" / "shop").mkdir(parents=True)
    (tmp_path / "crawl" / "shop" / "p.html").write_text(jsonld_page(1))
    (tmp_path / "crawl" / "closed").mkdir()
    os.chmod(str(locked), 0)
    os.chmod(str(tmp_path / "crawl" / "closed"), 0)
    try:
        r = run("build", locked, tmp_path / "g.bin")
        assert r.returncode == 1
        assert r.stderr == 'vyr: cannot list "%s": Permission denied (os error 13)\n' % locked
        # Below the top, an unreadable folder is a skipped entry, not the end.
        out = ok("build", tmp_path / "crawl", tmp_path / "g.bin", "--recursive")
        assert summary(out)["pages read"] == "1" and summary(out)["skipped files"] == "1"
        assert '"%s": Permission denied (os error 13)' % (tmp_path / "crawl" / "closed") in out
    finally:
        os.chmod(str(locked), 0o755)
        os.chmod(str(tmp_path / "crawl" / "closed"), 0o755)


@pytest.mark.parametrize("args, code", [
    ([], 2),
    (["frobnicate"], 2),
    (["build", EXAMPLES], 2),
    (["query", "g.bin"], 2),
    (["query", "g.bin", "MATCH (n) RETURN n", "-f", "q.txt"], 2),
    (["build", EXAMPLES, "g.bin", "--jobs", "0"], 2),
    (["--help"], 0),
    (["build", "--help"], 0),
    (["query", "--help"], 0),
    (["inspect", "--help"], 0),
    (["merge", "--help"], 0),
])
def test_usage_exit_codes(tmp_path, args, code):
    r = run(*args, cwd=str(tmp_path))
    assert r.returncode == code, r.stderr
    assert not (tmp_path / "g.bin").exists()


def test_version():
    assert ok("--version").strip() == "vyr " + vyr.__version__


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a tmpfs needs root")
def test_full_disk_keeps_the_old_graph(tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)]).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        old = write_bytes(disk / "graph.bin", open(graphfile.write_graph(
            str(tmp_path / "small.bin"), [("Product", "p", "P", "{}")], []), "rb").read())
        before = old.read_bytes()
        pages = tmp_path / "pages"
        pages.mkdir()
        for i in range(300):
            (pages / ("%d.html" % i)).write_text(jsonld_page(i))
        r = run("build", pages, old)
        assert r.returncode == 1
        assert r.stderr.startswith('vyr: cannot write "%s": ' % old) and "No space left on device" in r.stderr
        assert len(r.stderr.splitlines()) == 1
        assert old.read_bytes() == before
    finally:
        subprocess.run(["umount", str(disk)])


@pytest.fixture(scope="module")
def many_pages(tmp_path_factory):
    """2,000 synthetic shop pages of about 80 KB: on an idle machine of two
    cores a build of them takes a second or more, well past the 0.3 s at
    which the tests send their signal. Each holds a <template>, which the
    byte scan leaves to the document tree, the slower reading: without it
    the pages are read too fast for the signal to find a build running."""
    d = tmp_path_factory.mktemp("many")
    filler = "<template></template>" + "<p>filler text for the parser</p>" * 2400
    for i in range(2000):
        (d / ("p%04d.html" % i)).write_text(jsonld_page(i, filler))
    return d


def old_graph(directory):
    directory.mkdir()
    path = directory / "graph.bin"
    graphfile.write_graph(str(path), [("Product", "old", "Old", "{}")], [])
    return path, path.read_bytes()


# The test machine may be shared and loaded: a stop slower than half a second
# is tried again, up to three times in all, before it counts as a failure.
# Every attempt must stop cleanly.
def stops_within_half_a_second(attempt):
    seconds = []
    for _ in range(3):
        seconds.append(attempt())
        if seconds[-1] < 0.5:
            return
    pytest.fail("stopped %s s after the signal" % seconds)


def interrupt_tool(*args):
    """Runs the tool, sends SIGINT 0.3 s in; (stdout, stderr, seconds to exit)."""
    proc = subprocess.Popen([TOOL] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    time.sleep(0.3)
    assert proc.poll() is None, "the work ended before the signal"
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=10)
    stopped = time.monotonic() - sent
    assert proc.returncode == 130
    return out, err, stopped


def test_ctrl_c_stops_the_tool_and_keeps_the_old_file(tmp_path, many_pages):
    target, before = old_graph(tmp_path / "out")

    def attempt():
        out, err, stopped = interrupt_tool("build", many_pages, target)
        assert out == "" and err.strip() == "vyr: interrupted; nothing written"
        assert target.read_bytes() == before
        assert os.listdir(str(target.parent)) == ["graph.bin"]
        return stopped

    stops_within_half_a_second(attempt)


def test_progress_line_only_on_a_terminal(tmp_path, many_pages):
    import pty

    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen([TOOL, "build", str(many_pages), str(tmp_path / "g.bin")], stdout=subprocess.PIPE,
                                stderr=follower)
        os.close(follower)
        err = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal closed with the process
                break
            if not chunk:
                break
            err += chunk
        out = proc.communicate(timeout=60)[0].decode()
    finally:
        os.close(leader)
    assert proc.returncode == 0
    text = err.decode()
    assert "/2000 pages" in text and " pages/s " in text and " MB/s " in text and " left" in text
    assert text.endswith("\r\x1b[K")  # the line is cleared before the summary
    assert "pages" not in run("build", EXAMPLES, tmp_path / "h.bin").stderr
    assert summary(out)["pages read"] == "2000"


# Runs one call; the parent sends SIGINT 0.3 s after "ready". The clock is
# the system's monotonic one, shared by both processes.
CHILD = r"""
import os, sys, time
import vyr
kind, a, b = sys.argv[1:]
if kind in ("build_graph", "merge_graph"):
    pages = [open(os.path.join(a, n), encoding="utf-8").read() for n in sorted(os.listdir(a))]
calls = {
    "build_graph_from_dir": lambda: vyr.build_graph_from_dir(a, b),
    "build_graph": lambda: vyr.build_graph(pages, b),
    "merge_graph": lambda: vyr.merge_graph(b, pages, [], b),
    "query": lambda: vyr.query(b, a),
    "Graph.query": lambda: vyr.open(b).query(a),
}
print("ready", flush=True)
try:
    calls[kind]()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted %.6f" % time.monotonic(), flush=True)
"""


def interrupt_python(kind, a, b):
    """Runs CHILD; the seconds from the SIGINT to its KeyboardInterrupt."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(vyr.__file__))
    proc = subprocess.Popen([sys.executable, "-c", CHILD, kind, str(a), str(b)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline() == "ready\n", proc.communicate()
    time.sleep(0.3)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert out.startswith("interrupted"), (out, err)
    return float(out.split()[1]) - sent


@pytest.mark.parametrize("kind", ["build_graph_from_dir", "build_graph", "merge_graph"])
def test_ctrl_c_raises_keyboard_interrupt_in_python(tmp_path, many_pages, kind):
    target, before = old_graph(tmp_path / "out")

    def attempt():
        stopped = interrupt_python(kind, many_pages, target)
        assert target.read_bytes() == before
        assert os.listdir(str(target.parent)) == ["graph.bin"]
        return stopped

    stops_within_half_a_second(attempt)


# Every pair of a product's 3,000 offers: a query of over a second.
SLOW_QUERY = "MATCH (a:Offer)<-[:Offers]-(p)-[:Offers]->(b:Offer) WHERE a.price < b.price RETURN count(*)"


@pytest.fixture(scope="module")
def star_graph(tmp_path_factory):
    n = 3000
    nodes = [("Product", "p", "P", "{}")] + [("Offer", "o%d" % i, "", json.dumps({"price": i % 97}))
                                             for i in range(n)]
    return graphfile.write_graph(str(tmp_path_factory.mktemp("star") / "star.bin"), nodes,
                                 [(0, "Offers", i + 1) for i in range(n)])


def test_ctrl_c_stops_a_query(star_graph):
    def from_the_tool():
        out, err, stopped = interrupt_tool("query", star_graph, SLOW_QUERY)
        assert out == ""
        return stopped

    stops_within_half_a_second(from_the_tool)
    stops_within_half_a_second(lambda: interrupt_python("query", SLOW_QUERY, star_graph))
    stops_within_half_a_second(lambda: interrupt_python("Graph.query", SLOW_QUERY, star_graph))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("args", [
    ["query", "{graph}", "MATCH (p:Product) RETURN p.name"],
    ["inspect", "{graph}"],
    ["--version"],
    ["build", EXAMPLES, "{tmp}/g.bin"],
])
def test_a_failed_write_is_exit_1(tmp_path, tiny_graph, args):
    with open("/dev/full", "w") as full:
        r = subprocess.run([TOOL] + [a.format(graph=tiny_graph, tmp=tmp_path) for a in args], stdout=full,
                           stderr=subprocess.PIPE, text=True)
    assert r.returncode == 1
    assert r.stderr == "vyr: write error: No space left on device (os error 28)\n"


@pytest.mark.parametrize("sigpipe", ["default", "ignored"])
def test_a_closed_pipe_ends_quietly(star_graph, sigpipe):
    def ignore():
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    p = subprocess.Popen([TOOL, "query", star_graph, "MATCH (p)-[:Offers]->(o) RETURN o.price, p.name",
                          "--format", "json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=ignore if sigpipe == "ignored" else None)
    assert p.stdout.readline()
    p.stdout.close()  # as `| head -1` does
    err = p.stderr.read()
    p.wait()
    assert err == b""
    assert p.returncode in ((-signal.SIGPIPE, 128 + signal.SIGPIPE) if sigpipe == "default" else (128 + signal.SIGPIPE,))


def test_table_shows_controls_visibly_and_aligns_emoji(tmp_path):
    graph = graphfile.write_graph(str(tmp_path / "g.bin"), [
        ("Product", "a", "red\x1b[31mX\x07 \u009b2J \u202eevil\ttab", "{}"),
        ("Product", "b", "\U0001F468\u200d\U0001F469\u200d\U0001F467 family", "{}"),
        ("Product", "c", "\U0001F1E9\U0001F1EA flag", "{}"),
        ("Product", "d", "plain", "{}"),
    ], [])
    out = ok("query", graph, "MATCH (p:Product) RETURN p.name, p.name AS again")
    assert "\x1b" not in out and "\x07" not in out and "\u009b" not in out and "\u202e" not in out
    lines = out.splitlines()
    assert lines[2].startswith("red\\e[31mX\\x07 \\u009b2J \\u202eevil tab | ")
    # A family and a flag each take two columns: the bars line up as a
    # terminal draws them (the first column is 38 wide, as its first row).
    assert lines[3] == "\U0001F468\u200d\U0001F469\u200d\U0001F467 family" + " " * (38 - 9) + " | " + \
        "\U0001F468\u200d\U0001F469\u200d\U0001F467 family"
    assert lines[4] == "\U0001F1E9\U0001F1EA flag" + " " * (38 - 7) + " | \U0001F1E9\U0001F1EA flag"


def test_query_flags(tmp_path, tiny_graph):
    (tmp_path / "q.cypher").write_text("MATCH (p:Product)\nWHERE p.price = $price\nRETURN p.name AS name;\n")
    long_name = graphfile.write_graph(str(tmp_path / "long.bin"), [("Product", "a", "x" * 60, "{}")], [])
    cases = [
        (["{g}", "MATCH (p:Product) WHERE p.name = $p RETURN p.name", "--param", "p=Phone"], "Phone\n"),
        (["{g}", "MATCH (p:Product) WHERE p.price = $p RETURN p.name", "--param", 'p="199.00"'], "Phone\n"),
        (["{g}", "MATCH (p:Product) WHERE p.name IN $n RETURN p.name", "-p", 'n=["Phone", 1]'], "Phone\n"),
        (["{g}", "MATCH (p:Product) RETURN p.name LIMIT $n", "--param", "n=0"], ""),
        (["{g}", "-f", "{tmp}/q.cypher", "--param", 'price="199.00"'], "Phone\n"),
        (["{g}", "MATCH (p:Product) RETURN p.name ;  \n"], "Phone\n"),
        (["{g}", "MATCH (p:Product) RETURN p.name, p.price", "--format", "TSV"], "Phone\t199.00\n"),
        (["{g}", "MATCH (p:Product) RETURN p.name", "--format", "Csv"], "Phone\n"),  # \r\n, read as text
    ]
    for args, rows in cases:
        args = [a.format(g=tiny_graph, tmp=tmp_path) for a in args]
        out = ok("query", *args, "--no-header") if "--format" in args else ok("query", *args, "--no-header",
                                                                               "--format", "tsv")
        assert out == rows, args
    assert ok("query", tiny_graph, "MATCH (p:Product) RETURN p.name AS `a\tb`", "--format", "tsv") == "a\\tb\nPhone\n"
    assert ok("query", tiny_graph, "MATCH (p:Product) RETURN p.name", "--no-header") == "Phone\n(1 row)\n"
    r = subprocess.run([TOOL, "query", tiny_graph, "-", "--format", "json"], input="MATCH (p:Product) RETURN p.name;",
                       capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == '{"p.name":"Phone"}\n'
    q = "MATCH (p:Product) RETURN p.name"
    assert ("x" * 39 + "…") in ok("query", long_name, q)
    assert ("x" * 9 + "…") in ok("query", long_name, q, "--max-width", "10")
    assert ("x" * 60) in ok("query", long_name, q, "--max-width", "0")


def test_merge_removals_alone_listed_and_matched_loosely(tmp_path, tiny_graph):
    removed = tmp_path / "removed.txt"
    urls = ["HTTPS://Shop.Example/products/phone#reviews", "https://shop.example/products/phone",
            "https://shop.example/Products/phone"] + ["https://shop.example/gone/%d" % i for i in range(22)]
    removed.write_text("\n".join(urls) + "\n")
    out = ok("merge", tiny_graph, "--removed", removed, "-o", tmp_path / "out.bin")
    stats = summary(out)
    # The first two name the phone (scheme and host in any case, no
    # fragment), so they count once; a path in another case is another page.
    assert stats["removed URLs"] == "1 of 24 matched"
    listed = [l.strip()[len("not found: "):] for l in out.splitlines() if l.strip().startswith("not found: ")]
    assert listed == urls[2:22]
    assert "  and 3 more not found" in out.splitlines()
    assert vyr.query(str(tmp_path / "out.bin"), "MATCH (p:Product) RETURN p") == []
    # The same URL twice counts once.
    removed.write_text("https://shop.example/products/phone\nhttps://shop.example/products/phone\n")
    assert summary(ok("merge", tiny_graph, "--removed", removed, "-o", tmp_path / "o2.bin"))["removed URLs"] == \
        "1 of 1 matched"
    # --recursive reaches pages one level down.
    (tmp_path / "crawl" / "shop").mkdir(parents=True)
    (tmp_path / "crawl" / "shop" / "p.html").write_text(jsonld_page(1))
    assert summary(ok("merge", tiny_graph, "--pages", tmp_path / "crawl", "-o", tmp_path / "o3.bin"))["pages read"] == "0"
    assert summary(ok("merge", tiny_graph, "--pages", tmp_path / "crawl", "--recursive", "-o",
                      tmp_path / "o3.bin"))["pages read"] == "1"


def test_build_checks_its_output_before_reading_pages(tmp_path, many_pages):
    start = time.monotonic()
    r = run("build", many_pages, tmp_path / "no" / "such" / "g.bin")
    assert r.returncode == 1 and time.monotonic() - start < 1.0
    assert r.stderr == 'vyr: cannot write "%s": no folder "%s"\n' % (tmp_path / "no" / "such" / "g.bin",
                                                                   tmp_path / "no" / "such")
    assert not (tmp_path / "no").exists()
