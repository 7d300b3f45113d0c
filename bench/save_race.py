"""Two processes saving to one graph path at once, many times over.

Each round forks two writers that wait at a barrier, then save different
graphs to the same path (build_graph, or merge_graph in place); afterwards
the file must be exactly one of the two graphs and no temporary file may be
left. Prints the counts; exits non-zero on any torn file or leftover.

  PYTHONPATH=build/python python3 bench/save_race.py --rounds 300
"""
import argparse
import json
import multiprocessing as mp
import os
import sys
import tempfile

import vyr


def pages(n, tag):
    block = '<script type="application/ld+json">%s</script>'
    return ["<html><head>%s</head><body></body></html>" % (block % json.dumps({
        "@type": "Product", "sku": "%s-%d" % (tag, i), "name": tag * (1 + i % 30),
        "offers": {"price": str(i)}})) for i in range(n)]


def writer(barrier, kind, page_list, path):
    barrier.wait()
    if kind == "merge":
        vyr.merge_graph(path, page_list, [], path)
    else:
        vyr.build_graph(page_list, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=300)
    args = ap.parse_args()
    ctx = mp.get_context("fork")
    with tempfile.TemporaryDirectory() as d:
        # Of one size in pages, so that the two saves overlap.
        sets = [pages(300, "a"), pages(300, "bb")]
        expected = []
        for k, s in enumerate(sets):
            p = os.path.join(d, "expected%d.bin" % k)
            vyr.build_graph(s, p)
            with open(p, "rb") as f:
                expected.append(f.read())
            os.remove(p)
        path = os.path.join(d, "graph.bin")
        counts = {"first": 0, "second": 0, "torn": 0, "leftover": 0, "failed": 0}
        for r in range(args.rounds):
            kind = "merge" if r % 2 else "build"
            if kind == "merge":
                # An empty existing graph, so that each merge yields its own set.
                vyr.build_graph([], path)
            barrier = ctx.Barrier(2)
            procs = [ctx.Process(target=writer, args=(barrier, kind, s, path)) for s in sets]
            for p in procs:
                p.start()
            for p in procs:
                p.join()
                counts["failed"] += p.exitcode != 0
            with open(path, "rb") as f:
                data = f.read()
            if data == expected[0]:
                counts["first"] += 1
            elif data == expected[1]:
                counts["second"] += 1
            else:
                counts["torn"] += 1
            counts["leftover"] += sorted(os.listdir(d)) != ["graph.bin"]
        print(json.dumps(counts))
        return 1 if counts["torn"] or counts["leftover"] or counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
