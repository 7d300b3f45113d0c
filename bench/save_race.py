"""Two processes saving to one graph path at once, many times over.

Each round forks two writers that wait at a barrier, then save different
graphs to the same path (build_graph, or merge_graph in place onto an empty
graph); afterwards the file must be exactly one writer's graph (or, after
merges, both merged in either order, when one writer read the file after
the other had saved) and no temporary file may be left. Prints the counts; exits non-zero on any torn file or leftover.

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
        path = os.path.join(d, "graph.bin")

        def saved(*steps):
            vyr.build_graph([], path)
            for s in steps:
                vyr.merge_graph(path, s, [], path)
            with open(path, "rb") as f:
                return f.read()
        # What a round may leave: either writer's graph; after merges also
        # both, when one writer read the file after the other had renamed.
        whole = {"first": [saved(sets[0])], "second": [saved(sets[1])],
                 "both": [saved(sets[0], sets[1]), saved(sets[1], sets[0])]}
        counts = {"first": 0, "second": 0, "both": 0, "torn": 0, "leftover": 0, "failed": 0}
        for r in range(args.rounds):
            kind = "merge" if r % 2 else "build"
            # An empty existing graph, so that each merge alone yields its own set.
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
            outcome = next((k for k, v in whole.items() if data in v), "torn")
            if outcome == "both" and kind == "build":
                outcome = "torn"
            counts[outcome] += 1
            counts["leftover"] += sorted(os.listdir(d)) != ["graph.bin"]
        print(json.dumps(counts))
        return 1 if counts["torn"] or counts["leftover"] or counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
