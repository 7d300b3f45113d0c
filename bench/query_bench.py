#!/usr/bin/env python3
"""End-to-end query timings: whole vyr.query calls and queries on a warm
vyr.Graph, side by side with Kuzu.

Each timed vyr.query call is what a user pays: open and validate the graph
file, parse, execute, convert the rows to Python. One untimed call per query
first (page cache warm, row count and first row recorded), then --runs fresh
calls; medians are printed. "graph" is Graph.query on one vyr.open'd graph
after one untimed query on it (the peer of Kuzu warm); "graph 1st" is the
first query on a fresh vyr.open, the median over --runs fresh opens (open
itself not counted; it is printed once, as "open"), "1st/vyr" the median
ratio of each such first query to a whole vyr.query call made just before
it, and "cache MB" what the Graph keeps after the query.

Beside Q1-Q5 of ../shared/bench/queries.json it times the general forms
(GENERAL below: WITH ... WHERE on a count, collect, OPTIONAL MATCH) on both.

--pattern-cost instead times how the cost of a query grows with its own
text: CONTAINS, FUZZY and IN with a small operand and with a huge one
(1 MB, 100 KB, 100k items), whole vyr.query calls. With Kuzu available (npm kuzu@0.11.3 installed in a
scratch folder), the same queries run in the same session through
kuzu_bench.js: "warm" (database opened once, per-query time) and optionally
"cold" (a fresh node process per query: open + connect + query).

Build the inputs once:
  python3 ../shared/bench/gen_graph.py --n 100000 --out /tmp/g100k
  build/tools/graph_from_products /tmp/g100k/products.json /tmp/g100k.bin

Run:
  PYTHONPATH=build/python python3 bench/query_bench.py --graph /tmp/g100k.bin \\
      --runs 5 --kuzu-db /tmp/g100k.kuzu --kuzu-csv /tmp/g100k \\
      --node-modules /tmp/kuzu/node_modules [--kuzu-cold] [--json]

The Kuzu database is loaded from the CSVs when --kuzu-db does not exist yet.
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED_BENCH = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "bench"))


# Queries of the general Cypher forms, beside Q1-Q5 of the shared file: a WITH
# whose WHERE reads an aggregate, collect(), and OPTIONAL MATCH. Q7 and Q8
# keep the products rated 4.5 or more (as Q4 does), so that the join and the
# grouping weigh more than turning a million rows into objects; Q7all and
# Q8all take every product.
GENERAL = {
    "Q6": "MATCH (p:Product)-[:{brand}]->(b:Brand) WITH b, count(*) AS n WHERE n > 100 RETURN b.name, n",
    "Q7": "MATCH (p:Product)-[:Offers]->(o:Offer) WHERE p.rating >= 4.5 RETURN p.url, collect(o.price)",
    "Q8": "MATCH (p:Product) WHERE p.rating >= 4.5 OPTIONAL MATCH (p)-[:{brand}]->(b:Brand) RETURN p.name, b.name",
    "Q7all": "MATCH (p:Product)-[:Offers]->(o:Offer) RETURN p.url, collect(o.price)",
    "Q8all": "MATCH (p:Product) OPTIONAL MATCH (p)-[:{brand}]->(b:Brand) RETURN p.name, b.name",
}


def load_queries(path):
    with open(path, encoding="utf-8") as f:
        raw = json.load(f)
    out = {name: q for name, q in raw.items() if not name.startswith("_")}
    for name, text in GENERAL.items():
        # Kuzu keeps node and relationship tables in one catalogue: the Brand
        # relationship is HasBrand there.
        out.setdefault(name, {"cypher": text.replace("{brand}", "Brand"), "kuzu": text.replace("{brand}", "HasBrand")})
    return out


def recache(path):
    """Drops the file from the page cache and reads it back whole, as a file
    that was just written is cached: in large blocks, which map cheaply.
    Pages the kernel reclaimed and a query faulted back in one by one would
    otherwise make the timings depend on the machine's history."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        while os.read(fd, 16 << 20):
            pass
    finally:
        os.close(fd)


def time_vyr(vyr, graph, queries, runs):
    out = {}
    for name, q in queries.items():
        t0 = time.perf_counter()
        try:
            rows = vyr.query(graph, q["cypher"])
        except ValueError as e:
            out[name] = {"error": str(e)}
            continue
        first_ms = (time.perf_counter() - t0) * 1e3
        times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            vyr.query(graph, q["cypher"])
            times.append((time.perf_counter() - t0) * 1e3)
        out[name] = {"rows": len(rows), "first_ms": first_ms, "median_ms": statistics.median(times),
                     "min_ms": min(times), "max_ms": max(times), "first_row": rows[0] if rows else None}
    return out


def time_graph(vyr, graph, queries, runs):
    opens = []
    for _ in range(max(runs, 3)):
        t0 = time.perf_counter()
        g = vyr.open(graph)
        opens.append((time.perf_counter() - t0) * 1e3)
        g.close()
    out = {"_open_ms": statistics.median(opens)}
    for name, q in queries.items():
        # The first query on a fresh open is timed on `runs` fresh opens; the
        # warm queries follow the first one on the first open.
        firsts, ratios = [], []
        for r in range(runs):
            # Each fresh open follows a vyr.query call of its own, so that the
            # ratio of the two compares them under the same load.
            t0 = time.perf_counter()
            try:
                vyr.query(graph, q["cypher"])
            except ValueError:
                pass
            call_ms = (time.perf_counter() - t0) * 1e3
            with vyr.open(graph) as g:
                t0 = time.perf_counter()
                try:
                    rows = g.query(q["cypher"])
                except ValueError as e:
                    out[name] = {"error": str(e)}
                    break
                firsts.append((time.perf_counter() - t0) * 1e3)
                ratios.append(firsts[-1] / call_ms)
                if r > 0:
                    continue
                times = []
                for _ in range(runs):
                    t0 = time.perf_counter()
                    g.query(q["cypher"])
                    times.append((time.perf_counter() - t0) * 1e3)
                out[name] = {"rows": len(rows), "median_ms": statistics.median(times),
                             "cache_bytes": g.stats()["used_bytes"], "first_row": rows[0] if rows else None}
        if firsts and "error" not in out[name]:
            out[name]["first_ms"] = statistics.median(firsts)
            out[name]["first_to_call"] = statistics.median(ratios)
    return out


def pattern_cost(vyr, graph, runs):
    """Small against huge operands of the three predicates whose cost grew
    with the operand for every row scanned."""
    big_contains = "x" * (1 << 20)
    big_fuzzy = "".join(chr(0x4e00 + i % 20000) for i in range(100 * 1024 // 3))
    pairs = [
        ("CONTAINS", "'kettl'", "'" + big_contains + "'"),
        ("FUZZY", "'qzxjv'", "'" + big_fuzzy + "'"),
        # The same rows match both lists: kept matches cost their own
        # reads, which is not what this measures.
        ("IN", "[1, 2, 3, 4, 5]", "[1, 2, 3, 4, 5, " + ", ".join(str(-i) for i in range(1, 99996)) + "]"),
    ]
    print("graph {}, {} runs, medians in ms of whole vyr.query calls".format(os.path.basename(graph), runs))
    print("{:<9} {:>10} {:>10} {:>7}".format("predicate", "small", "huge", "ratio"))
    for op, small, huge in pairs:
        lhs = "p.price_cents" if op == "IN" else "p.name"
        medians = []
        for operand in (small, huge):
            text = "MATCH (p:Product) WHERE {} {} {} RETURN count(*)".format(lhs, op, operand)
            vyr.query(graph, text)
            times = []
            for _ in range(runs):
                t0 = time.perf_counter()
                vyr.query(graph, text)
                times.append((time.perf_counter() - t0) * 1e3)
            medians.append(statistics.median(times))
        print("{:<9} {:>10} {:>10} {:>6.2f}x".format(op, fmt(medians[0]), fmt(medians[1]), medians[1] / medians[0]))


def node_lines(args, node_modules, queries=None):
    """Runs the shared kuzu_bench.js. It reads its queries from the
    queries.json beside its folder, so with `queries` it runs as a copy in a
    scratch folder that holds them instead."""
    env = dict(os.environ, NODE_PATH=node_modules)
    script = os.path.join(SHARED_BENCH, "kuzu", "kuzu_bench.js")
    with tempfile.TemporaryDirectory() as tmp:
        if queries is not None:
            os.mkdir(os.path.join(tmp, "kuzu"))
            shutil.copy(script, os.path.join(tmp, "kuzu"))
            script = os.path.join(tmp, "kuzu", "kuzu_bench.js")
            with open(os.path.join(tmp, "queries.json"), "w", encoding="utf-8") as f:
                json.dump(queries, f)
        proc = subprocess.run(["node", script] + args, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError("kuzu_bench.js {} failed: {}".format(args[0], proc.stderr.strip()[-500:]))
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


def time_kuzu(args, queries):
    if not os.path.isdir(os.path.join(args.node_modules, "kuzu")):
        print("kuzu: not found under {}; skipped".format(args.node_modules), file=sys.stderr)
        return {}
    if not os.path.exists(args.kuzu_db):
        if not args.kuzu_csv:
            print("kuzu: {} missing and no --kuzu-csv; skipped".format(args.kuzu_db), file=sys.stderr)
            return {}
        for line in node_lines(["load", args.kuzu_db, args.kuzu_csv], args.node_modules):
            print("kuzu load: " + json.dumps(line), file=sys.stderr)
    out = {}
    warm = ["warm", args.kuzu_db, str(args.runs)] + ([str(args.kuzu_threads)] if args.kuzu_threads else [])
    for line in node_lines(warm, args.node_modules, queries):
        out[line["query"]] = {"rows": line["rows"], "median_ms": line["median"], "min_ms": line["min"],
                              "max_ms": line["max"]}
    if args.kuzu_cold:
        for name in queries:
            cold = ["cold", args.kuzu_db, name] + ([str(args.kuzu_threads)] if args.kuzu_threads else [])
            line = node_lines(cold, args.node_modules, queries)[0]
            if name in out:
                out[name]["cold_ms"] = line["open_to_rows_ms"]
    return out


def fmt(x):
    return "-" if x is None else ("{:.1f}".format(x) if x >= 10 else "{:.2f}".format(x))


def node_count(path):
    """The node count from the root record at the end of a graph file."""
    with open(path, "rb") as f:
        f.seek(-56, os.SEEK_END)
        root = f.read(56)
    return struct.unpack_from("<I", root, 20)[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--graph", required=True, help="graph file built by graph_from_products")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--queries", default=os.path.join(SHARED_BENCH, "queries.json"))
    ap.add_argument("--only", help="comma-separated query names")
    ap.add_argument("--kuzu-db", help="Kuzu database directory (loaded from --kuzu-csv when missing)")
    ap.add_argument("--kuzu-csv", help="gen_graph.py output directory")
    ap.add_argument("--node-modules", default=os.environ.get("NODE_PATH", "node_modules"))
    ap.add_argument("--kuzu-threads", type=int, default=1, help="0 = Kuzu's default")
    ap.add_argument("--kuzu-cold", action="store_true", help="also time a fresh process per query")
    ap.add_argument("--json", action="store_true", help="print JSON lines instead of a table")
    ap.add_argument("--pattern-cost", action="store_true", help="time small against huge query operands")
    ap.add_argument("--keep-cache", action="store_true",
                    help="time the graph file as it is cached now (default: evict it and read it back whole first)")
    args = ap.parse_args()

    import vyr  # from PYTHONPATH=<builddir>/python

    queries = load_queries(args.queries)
    if args.only:
        wanted = args.only.split(",")
        queries = {k: v for k, v in queries.items() if k in wanted}
    if not args.keep_cache:
        recache(args.graph)
    if args.pattern_cost:
        pattern_cost(vyr, args.graph, args.runs)
        return 0
    ours = time_vyr(vyr, args.graph, queries, args.runs)
    warm = time_graph(vyr, args.graph, queries, args.runs)
    theirs = time_kuzu(args, queries) if args.kuzu_db else {}

    if args.json:
        for name in queries:
            print(json.dumps({"query": name, "vyr": ours.get(name), "graph": warm.get(name),
                              "kuzu": theirs.get(name)}, ensure_ascii=False))
        print(json.dumps({"open_ms": warm["_open_ms"]}))
        return 0
    size_mb = os.path.getsize(args.graph) / 1e6
    nodes = node_count(args.graph)
    print("graph {} ({:.0f} MB, {} nodes), {} runs, medians in ms; vyr = one whole vyr.query call; "
          "Mnodes/s = nodes the seed scan passes over per second of the whole call".format(
              os.path.basename(args.graph), size_mb, nodes, args.runs))
    print("{:<8} {:>9} {:>9} {:>9} {:>7} {:>9} {:>9} {:>8} {:>8} {:>11} {:>9} {:>10} {:>10}  {}".format(
        "query", "vyr", "vyr 1st", "Mnodes/s", "rows", "graph", "graph 1st", "1st/vyr", "cache MB", "kuzu warm",
        "graph/warm", "kuzu cold", "vyr/cold", "kuzu rows"))
    for name in queries:
        o, w, k = ours.get(name, {}), warm.get(name, {}), theirs.get(name, {})
        if "error" in o:
            print("{:<8} error: {} (kuzu warm {} ms, {} rows)".format(name, o["error"], fmt(k.get("median_ms")),
                                                                     k.get("rows", "-")))
            continue
        ratio = w["median_ms"] / k["median_ms"] if k.get("median_ms") and "median_ms" in w else None
        cold = o["median_ms"] / k["cold_ms"] if k.get("cold_ms") else None
        first_to_call = w.get("first_to_call")
        print("{:<8} {:>9} {:>9} {:>9.1f} {:>7} {:>9} {:>9} {:>8} {:>8.1f} {:>11} {:>9} {:>10} {:>10}  {}".format(
            name, fmt(o["median_ms"]), fmt(o["first_ms"]), nodes / o["median_ms"] / 1e3, o["rows"],
            fmt(w.get("median_ms")), fmt(w.get("first_ms")),
            "-" if first_to_call is None else "{:.2f}x".format(first_to_call), w.get("cache_bytes", 0) / 1e6,
            fmt(k.get("median_ms")), "-" if ratio is None else "{:.2f}x".format(ratio), fmt(k.get("cold_ms")),
            "-" if cold is None else "{:.2f}x".format(cold), k.get("rows", "-")))
    print("open (vyr.open, map + validate): {} ms".format(fmt(warm["_open_ms"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
