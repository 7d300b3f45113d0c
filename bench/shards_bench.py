#!/usr/bin/env python3
"""Shard builds and queries on a local Dask cluster, against one graph file.

Synthetic pages from ../shared/bench/gen_pages.py (20,000 by default) are laid
out one folder per shop (the host of each page's canonical URL), then:

  build    build_shards over all shops as --shards shards, on a LocalCluster of
           1 and of 2 worker processes (one thread each), --runs times each,
           taking turns; and vyr.build_graph_from_dir of all pages into one
           file in this process, for reference
  query    for each query: vyr.query on the single file, and query_shards over
           the 8 shards (2 workers, files shared); medians of --reps after one
           untimed run. The fan-out overhead is their difference.
  growth   the same queries over the first 1, 2, 4 and 8 shards of the manifest

Prints medians as JSON: pages/s per worker, the 2-worker speed-up, file size per
million products, and query latency per shard count.

  /usr/bin/python3 bench/shards_bench.py --module build/python [--pages 20000] [--shards 8]
        [--runs 3] [--reps 15] [--shared ../shared] [--work /tmp/vyr-shards-bench]

The machine's cores are shared: compare the figures of one run with each other.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

QUERIES = {
    "plain LIMIT 20": "MATCH (p:Product) RETURN p.name, p.price LIMIT 20",
    "filter": "MATCH (p:Product) WHERE p.name CONTAINS 'kettle' RETURN p.name, p.url",
    "ORDER BY LIMIT 10": "MATCH (p:Product)-[:Offers]->(o:Offer) RETURN p.name, o.price ORDER BY p.name DESC LIMIT 10",
    "group count": "MATCH (p:Product)-[:Brand]->(b:Brand) RETURN b.name, count(*) AS n",
    "avg": "MATCH (r:AggregateRating) RETURN avg(r.ratingValue), max(r.reviewCount), count(*)",
}
CANONICAL = re.compile(r'<link rel="canonical" href="([^"]+)"')


def shop_folders(a):
    """Generates the pages once and sorts them into one folder per shop."""
    from vyr_shards import site_of
    flat, shops = os.path.join(a.work, "flat"), os.path.join(a.work, "shops")
    marker = os.path.join(a.work, "pages-{}.done".format(a.pages))
    if not os.path.exists(marker):
        shutil.rmtree(a.work, ignore_errors=True)
        os.makedirs(a.work)
        subprocess.run([sys.executable, os.path.join(a.shared, "bench", "gen_pages.py"), "--n", str(a.pages),
                        "--out", flat], check=True, stdout=subprocess.DEVNULL)
        for name in sorted(os.listdir(flat)):
            with open(os.path.join(flat, name), encoding="utf-8", errors="replace") as f:
                m = CANONICAL.search(f.read(20000))
            site = site_of(m.group(1)) if m else "unknown"
            os.makedirs(os.path.join(shops, site), exist_ok=True)
            os.rename(os.path.join(flat, name), os.path.join(shops, site, name))
        os.rmdir(flat)
        open(marker, "w").close()
    return {s: os.path.join(shops, s) for s in sorted(os.listdir(shops))}


def cluster(workers):
    from distributed import Client, LocalCluster
    c = LocalCluster(n_workers=workers, processes=True, threads_per_worker=1, dashboard_address=None)
    return c, Client(c)


def timed(fn, reps):
    fn()
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--module", default=os.path.join(HERE, "..", "build", "python"))
    ap.add_argument("--pages", type=int, default=20000)
    ap.add_argument("--shards", type=int, default=8)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--shared", default=os.path.join(HERE, "..", "..", "shared"))
    ap.add_argument("--work", default="/tmp/vyr-shards-bench")
    a = ap.parse_args()
    a.module, a.shared = os.path.abspath(a.module), os.path.abspath(a.shared)
    python_dir = os.path.join(HERE, "..", "python")
    sys.path[:0] = [a.module, python_dir]
    # Worker processes find the module and the package the same way.
    os.environ["PYTHONPATH"] = os.pathsep.join([a.module, os.path.abspath(python_dir)])
    import vyr
    import vyr_shards

    sites = shop_folders(a)
    n_pages = sum(len(os.listdir(f)) for f in sites.values())

    # One file of all pages, built here without Dask, for reference.
    every = os.path.join(a.work, "every")
    if not os.path.isdir(every):
        os.makedirs(every)
        for folder in sites.values():
            for name in os.listdir(folder):
                os.symlink(os.path.join(folder, name), os.path.join(every, name))
    single = os.path.join(a.work, "single.bin")
    single_times = []

    builds = {1: [], 2: []}
    manifest = None
    clusters = {w: cluster(w) for w in builds}
    try:
        for _ in range(a.runs):
            t = time.perf_counter()
            vyr.build_graph_from_dir(every, single)
            single_times.append(time.perf_counter() - t)
            for w, (_, client) in clusters.items():
                out = os.path.join(a.work, "shards-{}w".format(w))
                shutil.rmtree(out, ignore_errors=True)
                t = time.perf_counter()
                manifest = vyr_shards.build_shards(client, sites, out, n_shards=a.shards)
                builds[w].append(time.perf_counter() - t)

        client = clusters[2][1]
        products = sum(s["products"] for s in manifest["shards"])
        shard_bytes = sum(s["bytes"] for s in manifest["shards"])
        queries = {}
        for name, q in QUERIES.items():
            rows = vyr_shards.query_shards(client, manifest, q)
            one = timed(lambda: vyr.query(single, q), a.reps)
            fan = timed(lambda: vyr_shards.query_shards(client, manifest, q), a.reps)
            growth = {}
            for k in (1, 2, 4, 8):
                if k <= a.shards:
                    sub = dict(manifest, shards=manifest["shards"][:k])
                    growth[k] = round(1000 * timed(lambda: vyr_shards.query_shards(client, sub, q), a.reps), 2)
            queries[name] = {"rows": len(rows), "single_ms": round(1000 * one, 2),
                             "shards_ms": round(1000 * fan, 2), "overhead_ms": round(1000 * (fan - one), 2),
                             "ms_by_shard_count": growth}
    finally:
        for c, client in clusters.values():
            client.close()
            c.close()

    med = {w: statistics.median(t) for w, t in builds.items()}
    print(json.dumps({
        "pages": n_pages, "shops": len(sites), "shards": a.shards, "runs": a.runs,
        "single_file_build_s": round(statistics.median(single_times), 2),
        "single_file_pages_per_s": round(n_pages / statistics.median(single_times)),
        "build_s": {w: round(t, 2) for w, t in med.items()},
        "pages_per_s": {w: round(n_pages / t) for w, t in med.items()},
        "pages_per_s_per_worker": {w: round(n_pages / t / w) for w, t in med.items()},
        "speedup_2_workers": round(med[1] / med[2], 2),
        "products": products, "shard_bytes": shard_bytes,
        "single_file_bytes": os.path.getsize(single),
        "mb_per_million_products": round(shard_bytes / products * 1e6 / 1e6, 1) if products else None,
        "queries": queries,
    }, indent=1))


if __name__ == "__main__":
    main()
