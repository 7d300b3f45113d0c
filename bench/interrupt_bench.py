"""What watching for Ctrl-C costs and how fast it acts.

1. Seconds from a SIGINT, sent 0.3 s into a long call, to the end of that
   call: the `vyr` tool (build, query) and the module (build_graph_from_dir,
   build_graph, merge_graph, query). Median and worst of --runs.
2. Microseconds per small vyr.query call on the main thread, where the work
   runs on a thread of its own so that Ctrl-C is seen, against the same call
   on another thread, where it runs inline. Median of --runs batches.

    PYTHONPATH=build/python python3 bench/interrupt_bench.py --tool build/bin/vyr
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import graphfile  # noqa: E402
import vyr  # noqa: E402

SLOW_QUERY = "MATCH (a:Offer)<-[:Offers]-(p)-[:Offers]->(b:Offer) WHERE a.price < b.price RETURN count(*)"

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
}
print("ready", flush=True)
try:
    calls[kind]()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted %.6f" % time.monotonic(), flush=True)
"""


def page(i):
    product = {"@context": "https://schema.org", "@type": "Product", "sku": "SKU-%d" % i, "name": "Kettle %d" % i,
               "offers": {"@type": "Offer", "price": "%d.99" % i, "priceCurrency": "EUR"}}
    return ('<html><head><script type="application/ld+json">%s</script></head><body>%s</body></html>'
            % (json.dumps(product), "<p>filler text for the parser</p>" * 600))


def stop_tool(tool, args):
    proc = subprocess.Popen([tool] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    proc.wait()
    assert proc.returncode == 130, proc.returncode
    return time.monotonic() - sent


def stop_module(kind, a, b):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(vyr.__file__))
    proc = subprocess.Popen([sys.executable, "-c", CHILD, kind, a, b], stdout=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline() == "ready\n"
    time.sleep(0.3)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out = proc.communicate()[0]
    assert out.startswith("interrupted"), out
    return float(out.split()[1]) - sent


def per_call_us(graph, query, n):
    start = time.perf_counter()
    for _ in range(n):
        vyr.query(graph, query)
    return (time.perf_counter() - start) / n * 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        pages = os.path.join(tmp, "pages")
        os.mkdir(pages)
        for i in range(2000):
            with open(os.path.join(pages, "p%04d.html" % i), "w") as f:
                f.write(page(i))
        n = 1500
        star = graphfile.write_graph(
            os.path.join(tmp, "star.bin"),
            [("Product", "p", "P", "{}")] + [("Offer", "o%d" % i, "", json.dumps({"price": i % 97}))
                                             for i in range(n)],
            [(0, "Offers", i + 1) for i in range(n)])
        out = os.path.join(tmp, "out.bin")
        cases = [
            ("vyr build", lambda: stop_tool(args.tool, ["build", pages, out])),
            ("vyr query", lambda: stop_tool(args.tool, ["query", star, SLOW_QUERY])),
            ("build_graph_from_dir", lambda: stop_module("build_graph_from_dir", pages, out)),
            ("build_graph", lambda: stop_module("build_graph", pages, out)),
            ("merge_graph", lambda: stop_module("merge_graph", pages, out)),
            ("query", lambda: stop_module("query", SLOW_QUERY, star)),
        ]
        print("seconds from SIGINT to the end of the call (%d runs)" % args.runs)
        for name, run in cases:
            times = [run() for _ in range(args.runs)]
            print("  %-22s median %.3f  worst %.3f" % (name, statistics.median(times), max(times)))

        small = os.path.join(tmp, "small.bin")
        graphfile.write_graph(small, [("Product", "p%d" % i, "Kettle %d" % i, "{}") for i in range(50)], [])
        q = "MATCH (p:Product) WHERE p.name CONTAINS 'kettle 4' RETURN p.name"
        main_thread = statistics.median(per_call_us(small, q, 2000) for _ in range(args.runs))
        other = []
        worker = threading.Thread(
            target=lambda: other.extend(per_call_us(small, q, 2000) for _ in range(args.runs)))
        worker.start()
        worker.join()
        print("microseconds per small query: main thread %.1f, other thread %.1f"
              % (main_thread, statistics.median(other)))


if __name__ == "__main__":
    main()
