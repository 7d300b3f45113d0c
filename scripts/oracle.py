#!/usr/bin/env python3
"""Runs generated queries of the common Cypher dialect on vyr and on Kuzu over
one graph and counts how their answers compare (tests/python/cypher_oracle.py
says how): queries run, equal, explained (by which deliberate difference),
unexplained, and those Kuzu refused. Examples of unexplained differences go
to --out as JSON lines, a few per kind of failure.

  PYTHONPATH=build/python python3 scripts/oracle.py --queries 10000 --seed 1

The graph is built from the example pages and, when present, the real pages
under ../shared (corpus, product-benchmark), plus the edge value nodes. Kuzu
comes from scripts/kuzu_setup.sh. --forms picks the forms generated beyond
the common subset (expressions and functions, CASE, map projection, several
patterns and MATCH clauses, relationship variables, variable length,
OPTIONAL MATCH, WITH, collect, count(DISTINCT), UNWIND): all of them (the
default), those vyr accepts ("accepted"), none ("none") or a list. Exits 1
when any difference is unexplained.
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile
import time
from collections import Counter

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import cypher_oracle  # noqa: E402


def pages(sources):
    files = []
    for s in sources:
        files += sorted(glob.glob(os.path.join(s, "*.html")) + glob.glob(os.path.join(s, "*", "*.html")))
    out = []
    for f in files:
        with open(f, encoding="utf-8", errors="replace") as fh:
            out.append(fh.read())
    return out


def failure_kind(o):
    """A coarse name for what went wrong, to keep a few examples of each."""
    d = o.detail
    if "vyr_error" in d or "vyr_params_error" in d:
        msg = d.get("vyr_error") or d.get("vyr_params_error")
        return "vyr refuses: " + msg.split(" at ")[0][:60]
    q = o.q
    parts = [f for f in ("with", "optional", "more", "unwind") if q.get(f) is not None]
    if q["path"] and any(len(s) > 2 and s[3] for s in q["path"]["steps"]):
        parts.append("varlength")
    parts += sorted({it[0] for it in q["ret"] if it[0] in ("expr", "aggx", "map")})
    parts.append("agg" if any(it[0] in ("agg", "aggx") for it in q["ret"]) else "rows")
    if q["order"]:
        parts.append("order")
    if "vyr_rows" not in d:
        parts.append("params only")
    return " ".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--queries", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--batch", type=int, default=2000, help="queries per Node.js process")
    ap.add_argument("--pages", action="append", help="folders of pages (default: examples and ../shared)")
    ap.add_argument("--out", default="oracle-unexplained.jsonl")
    ap.add_argument("--examples", type=int, default=5, help="examples kept per kind of failure")
    ap.add_argument("--forms", default="all",
                    help="forms beyond the common subset to generate: all, accepted, none or a comma-separated "
                         "list of {}".format(",".join(cypher_oracle.EXTENDED_FORMS)))
    ap.add_argument("--node-modules", default=os.environ.get("VYR_KUZU_NODE_MODULES"))
    a = ap.parse_args()

    node_modules = a.node_modules or subprocess.run(
        ["bash", os.path.join(ROOT, "scripts", "kuzu_setup.sh")], check=True, capture_output=True,
        text=True).stdout.strip()
    # ../shared beside the main checkout; a worktree sits one level deeper.
    shared = next((s for s in (os.path.join(ROOT, "..", "shared"), os.path.join(ROOT, "..", "..", "shared"))
                   if os.path.isdir(s)), None)
    sources = a.pages or [os.path.join(ROOT, "examples", "pages")] + (
        [os.path.join(shared, "corpus"), os.path.join(shared, "product-benchmark")] if shared else [])
    t0 = time.time()
    with tempfile.TemporaryDirectory() as tmp:
        path = cypher_oracle.build_graph(pages(sources), os.path.join(tmp, "graph.bin"))
        graph = cypher_oracle.Graph(path)
        print("graph: {} nodes from {} ({:.1f} s)".format(
            len(graph.label_of), ", ".join(os.path.normpath(s) for s in sources), time.time() - t0))
        if a.forms == "all":
            forms = cypher_oracle.EXTENDED_FORMS
        elif a.forms == "accepted":
            forms = cypher_oracle.accepted_forms(graph)
        else:
            forms = [f for f in a.forms.split(",") if f and f != "none"]
        print("forms: " + (", ".join(forms) or "none"))
        gen = cypher_oracle.Generator(graph, a.seed, forms)
        counts, explained, known, kinds = Counter(), Counter(), Counter(), Counter()
        examples = []
        done = 0
        while done < a.queries:
            batch = [gen.query() for _ in range(min(a.batch, a.queries - done))]
            for o in cypher_oracle.compare_batch(graph, batch, node_modules):
                counts[o.status] += 1
                if o.status == "explained":
                    explained[",".join(o.explained)] += 1
                if o.status == "known":
                    known[",".join(o.faults)] += 1
                if o.status == "unexplained":
                    kind = failure_kind(o)
                    kinds[kind] += 1
                    if kinds[kind] <= a.examples:
                        examples.append(dict(o.detail, kind=kind))
            done += len(batch)
            print("{} queries, {:.0f} s".format(done, time.time() - t0), file=sys.stderr)
        graph.close()
    with open(a.out, "w", encoding="utf-8") as f:
        for e in examples:
            f.write(json.dumps(e, ensure_ascii=False, default=str) + "\n")
    print("seed {}: {} queries run, {} equal, {} explained, {} known faults, {} unexplained, "
          "{} refused by Kuzu".format(a.seed, sum(counts.values()), counts["equal"], counts["explained"],
                                      counts["known"], counts["unexplained"], counts["skipped"]))
    for k, n in explained.most_common():
        print("  explained by {}: {}".format(k, n))
    for k, n in known.most_common():
        print("  known fault {}: {}".format(k, n))
    for k, n in kinds.most_common():
        print("  unexplained, {}: {}".format(k, n))
    print("examples of unexplained differences: {}".format(a.out))
    return 1 if counts["unexplained"] else 0


if __name__ == "__main__":
    sys.exit(main())
