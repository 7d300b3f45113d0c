"""Shards on the bundled example pages: a local Dask cluster of two worker
processes builds one graph file per shard, folds in a re-crawled page and a
removal, and answers queries across the shards.

    PYTHONPATH=build/python:python python3 examples/shards_example.py [out_dir]

Every example page stands for one shop here, keyed by its file name (the way a
crawl stored as one folder per shop is keyed by the folder's name).
"""
import os
import sys

from distributed import Client, LocalCluster

import vyr_shards

HERE = os.path.dirname(os.path.abspath(__file__))

PRICES = "MATCH (p:Product) RETURN p.name, p.price, p.currency ORDER BY p.name"
PER_CURRENCY = "MATCH (p:Product) RETURN p.currency, count(*) AS products"


def show(title, rows):
    print(title)
    for row in rows:
        print("  " + " | ".join("{}".format(v) for v in row.values()))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "shards-example")
    pages = os.path.join(HERE, "pages")
    sites = {}
    for name in sorted(os.listdir(pages)):
        with open(os.path.join(pages, name), encoding="utf-8") as f:
            sites[name.rsplit(".", 1)[0]] = [f.read()]

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        manifest = vyr_shards.build_shards(client, sites, out, n_shards=3)
        for s in manifest["shards"]:
            print("shard {}: {} pages, {} products, {} bytes: {}".format(
                s["shard"], s["pages"], s["products"], s["bytes"], ", ".join(s["sites"])))
        show(PRICES, vyr_shards.query_shards(client, manifest, PRICES))
        show(PER_CURRENCY, vyr_shards.query_shards(client, manifest, PER_CURRENCY))

        # A price change on one shop's page, one product of another shop off sale.
        recrawled = sites["harbor-audio-headphones"][0].replace("279.00", "249.00")
        manifest = vyr_shards.update_shards(
            client, os.path.join(out, "manifest.json"), {"harbor-audio-headphones": [recrawled]},
            {"kaffeehaus-grinders": ["https://kaffeehaus.example/de/products/reinigungstabletten"]})
        print("generation {}: {}".format(manifest["generation"], ", ".join(
            os.path.basename(s["path"]) for s in manifest["shards"])))
        show(PRICES, vyr_shards.query_shards(client, manifest, PRICES))

        try:
            vyr_shards.query_shards(client, manifest, "MATCH (p:Product) WHERE p.name CONTAINS 'kettle' "
                                                      "OR p.name CONTAINS 'grinder' RETURN p.name")
        except vyr_shards.NotCombinable as e:
            print("not combinable:", e)


if __name__ == "__main__":
    main()
