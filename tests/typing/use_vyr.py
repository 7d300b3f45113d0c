"""Type-checked by mypy against the installed stubs (scripts/test.sh); never
run. Every function and result type is used the way a caller would."""
from typing import Dict, List, Tuple

import vyr


def main() -> None:
    size: int = vyr.build_graph(["<html></html>"], "g.bin")
    found: Tuple[int, int] = vyr.build_graph_from_dir("pages", "g.bin")
    merged: int = vyr.merge_graph("g.bin", ("<html></html>",), [], "g.bin")
    rows: List[Dict[str, vyr.Value]] = vyr.query("g.bin", "MATCH (p:Product) RETURN p, p.name")
    for row in rows:
        node = row["p"]
        if isinstance(node, dict):
            ref: vyr.NodeRef = node
            print(ref["idx"] + 1, ref["kind"].lower(), ref["name"])
        name = row["p.name"]
        if isinstance(name, str):
            print(name.upper())
    version: str = vyr.__version__
    try:
        vyr.query("g.bin", "MATCH (n) RETURN n")
    except vyr.InternalFault as fault:
        print(fault.args)
    except ValueError as error:
        print(error)
    paired: int = vyr.build_graph([("https://shop.example/p/1", "<html></html>"), "<p></p>"], "g.bin")
    with vyr.open("g.bin") as graph:
        named: List[vyr.Row] = graph.query("MATCH (p:Product) WHERE p.name CONTAINS $q RETURN p.name LIMIT $n",
                                           {"q": "lamp", "n": 5})
        counts: Dict[str, int] = graph.summary()["nodes"]
        used: int = graph.stats()["used_bytes"]
        print(graph.path, graph.closed, named, counts, used)
    built: vyr.BuildSummary = vyr.build_graph_from_files(["pages", "one.html"], "g.bin", recursive=True, jobs=2)
    again = vyr.merge_graph_from_files("g.bin", [], ["https://shop.example/p/1"], "g.bin")
    skipped: List[Tuple[str, str]] = list(built.skipped)
    print(built.pages_read + built.products, again.unmatched_urls, skipped)
    chosen = [(url, html) for url, html in vyr.archive_pages("crawl.warc.gz", strict=True) if "/p/" in url]
    picked: int = vyr.build_graph([*chosen, b"<html></html>", ("https://shop.example/p/2", b"<p></p>")], "g.bin")
    print(size, found, merged, version, paired, picked)
