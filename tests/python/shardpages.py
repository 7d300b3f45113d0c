"""Small product pages spread over shops, for the shard tests.

Every id a page yields (product sku, brand name) carries its shop's host, so
no two shops share a node; names, categories and numbers repeat across shops
so that sorting, grouping and DISTINCT meet equal values in several shards.
"""
import json
import os
import random
import signal

NAMES = ["Kettle", "Toaster", "Lamp", "kettle", "Mixer", "Électrique", "Lamp"]
CATEGORIES = ["Kitchen", "Home", "Audio", None]
WEIGHTS = [1, 2, 2.5, 0, -1, 10, None, 0.1, 0.7, "3"]
# Texts and numbers under one key have no order among each other, so only
# aggregates read this one.
SIZES = ["n/a", 4, "12", 1.5, None]


def page(host, k, rng, stated_url=True):
    """(url, html); with stated_url False the page leaves its address to the pair's url."""
    product = {"@context": "https://schema.org", "@type": "Product", "sku": "{}-{}".format(host, k),
               "name": rng.choice(NAMES), "url": "https://{}/p/{}".format(host, k),
               "brand": {"@type": "Brand", "name": "Brand of {}".format(host)},
               "offers": {"@type": "Offer", "price": "{}.99".format(rng.randrange(5, 90)),
                          "priceCurrency": "USD"}}
    category = rng.choice(CATEGORIES)
    if category:
        product["category"] = category
    weight = rng.choice(WEIGHTS)
    if weight is not None:
        product["weight"] = weight
    size = rng.choice(SIZES)
    if size is not None:
        product["size"] = size
    if not stated_url:
        del product["url"]
    if rng.random() < 0.6:
        product["aggregateRating"] = {"@type": "AggregateRating", "ratingValue": rng.choice([3, 4, 4.5, 5]),
                                      "reviewCount": rng.randrange(1, 50)}
    return ("https://{}/p/{}".format(host, k),
            '<html><head><title>{}</title><script type="application/ld+json">{}</script></head>'
            "<body><h1>{}</h1></body></html>".format(product["name"], json.dumps(product), product["name"]))


def shops(n_shops, per_shop, seed=7, stated_url=True):
    """{host: [(url, html), ...]}"""
    rng = random.Random(seed)
    return {"shop{}.example".format(i): [page("shop{}.example".format(i), k, rng, stated_url)
                                         for k in range(rng.randrange(1, per_shop + 1))]
            for i in range(n_shops)}


class KillSwitch:
    """Pages of a shop that end the worker process loading them while `flag` exists."""

    def __init__(self, flag, pages):
        self.flag = flag
        self.pages = pages

    def __call__(self):
        if os.path.exists(self.flag):
            os.kill(os.getpid(), signal.SIGKILL)
        return self.pages
