"""Which shop a product belongs to, and the address every stored link resolves against."""
import collections
import glob
import json
import os
import re

import pytest

import vyr
from conftest import CORPUS, HERE, as_a_browser_reads

SHARED = os.path.join(CORPUS, "..")
# Built by the release before products were told apart by shop, from
# ("https://a.example/x", lamp_page()): the Lamp's id is its sku alone.
OLD_GRAPH = os.path.join(HERE, "data", "graph-before-shop-ids.bin")


def lamp_page(name="Lamp", price="19.90", head=""):
    return ('<html><head>%s<script type="application/ld+json">{"@type":"Product","name":"%s","sku":"1",'
            '"offers":{"price":"%s","priceCurrency":"CHF"}}</script></head></html>' % (head, name, price))


def products(path):
    return sorted((r["p.name"], r["p.url"], r["o.price"]) for r in vyr.query(
        path, "MATCH (p:Product)-[:Offers]->(o) RETURN p.name, p.url, o.price"))


@pytest.mark.parametrize("a, b", [
    (("https://a.example/x", lamp_page("A", "19.90")), ("https://b.example/y", lamp_page("B", "24.00"))),
    (lamp_page("A", "19.90", '<meta property="og:url" content="https://a.example/x">'),
     lamp_page("B", "24.00", '<link rel="canonical" href="https://b.example/y">')),
])
def test_two_shops_with_one_sku_keep_both_products(tmp_path, a, b):
    g = str(tmp_path / "g.bin")
    vyr.build_graph([a, b], g)
    assert products(g) == [("A", "https://a.example/x", "19.90"), ("B", "https://b.example/y", "24.00")]


def test_a_recrawl_of_the_same_shop_updates_its_node(tmp_path):
    g = str(tmp_path / "g.bin")
    vyr.build_graph([("https://www.a.example/x", lamp_page(price="19.90"))], g)
    for url in ("https://A.EXAMPLE/x", "http://www.a.example:8080/other"):
        vyr.merge_graph(g, [(url, lamp_page(price="21.00"))], [], g)
    [(name, _, price)] = products(g)
    assert (name, price) == ("Lamp", "21.00")


def test_pages_without_an_address_share_ids_as_before(tmp_path):
    g = str(tmp_path / "g.bin")
    vyr.build_graph([lamp_page("A", "19.90"), lamp_page("B", "24.00")], g)
    assert products(g) == [("B", None, "24.00")]


def test_a_graph_built_before_opens_and_a_merge_that_would_split_its_products_is_refused(tmp_path):
    assert products(OLD_GRAPH) == [("Lamp", "https://a.example/x", "19.90")]
    out = str(tmp_path / "out.bin")
    with pytest.raises(ValueError, match=r'earlier vyr.*"1" of a\.example.*rebuild the graph'):
        vyr.merge_graph(OLD_GRAPH, [("https://a.example/x", lamp_page(price="21.00"))], [], out)
    assert not os.path.exists(out)
    recrawled = tmp_path / "x.html"
    recrawled.write_text(lamp_page(price="21.00", head='<link rel="canonical" href="https://a.example/x">'))
    with pytest.raises(ValueError, match="rebuild the graph"):
        vyr.merge_graph_from_files(OLD_GRAPH, [str(recrawled)], [], out)
    assert not os.path.exists(out)
    # Removals, pages of other shops' products and pages without an address
    # meet no old node under a new id.
    vyr.merge_graph(OLD_GRAPH, [("https://b.example/y", lamp_page("Other", "5.00").replace('"1"', '"2"')),
                                lamp_page(price="22.00")], ["https://a.example/nothing"], out)
    assert products(out) == [("Lamp", "https://a.example/x", "22.00"), ("Other", "https://b.example/y", "5.00")]


def test_a_file_with_shop_ids_takes_pages_without_an_address(tmp_path):
    g = str(tmp_path / "g.bin")
    vyr.build_graph([("https://a.example/x", lamp_page("A", "19.90"))], g)
    vyr.merge_graph(g, [lamp_page("B", "24.00")], [], g)
    assert products(g) == [("A", "https://a.example/x", "19.90"), ("B", None, "24.00")]


def jsonld(obj):
    return '<script type="application/ld+json">%s</script>' % json.dumps(obj)


MICRODATA = ('<div itemscope itemtype="https://schema.org/Product"><span itemprop="name">M</span>'
             '<a itemprop="url" href="%s">m</a><span itemprop="price" content="4.00"></span>'
             '<div itemprop="offers" itemscope itemtype="https://schema.org/Offer"><meta itemprop="price" content="4">'
             '<a itemprop="url" href="o/m">o</a></div></div>')


@pytest.mark.parametrize("page, crawl_url, urls, offer_urls", [
    # JSON-LD: the product's own url and its offer's, against the crawler's url.
    (jsonld({"@type": "Product", "name": "J", "sku": "s", "url": "../p/j?c=1",
             "offers": {"price": "1.00", "url": "//shop.example/o/./j"}}),
     "https://shop.example/a/b/list", {"J": "https://shop.example/a/p/j?c=1"}, ["https://shop.example/o/j"]),
    # The offer's url stands for the product's, resolved.
    (jsonld({"@type": "Product", "name": "J", "sku": "s", "offers": [{"price": "1.00", "url": "o/j"}]}),
     "https://shop.example/a/list", {"J": "https://shop.example/a/o/j"}, ["https://shop.example/a/o/j"]),
    # Microdata against <base href>, itself against the crawler's url.
    ('<base href="/shop/">' + MICRODATA % "m-1", "https://shop.example/a/list",
     {"M": "https://shop.example/shop/m-1"}, ["https://shop.example/shop/o/m"]),
    # ... against the canonical link, which outranks og:url.
    ('<link rel="canonical" href="https://shop.example/c/list">'
     '<meta property="og:url" content="https://og.example/x">' + MICRODATA % "?page=2", "",
     {"M": "https://shop.example/c/list?page=2"}, ["https://shop.example/c/o/m"]),
    # Storefront JSON against og:url.
    ('<meta property="og:url" content="https://shop.example/c/x">'
     '<script>var d = {"products":[{"id":7,"title":"P","url":"p/7","price":"3.00"}]};</script>', "",
     {"P": "https://shop.example/c/p/7"}, []),
    # A page without any address keeps what it says.
    (MICRODATA % "/m-1", "", {"M": "/m-1"}, ["o/m"]),
])
def test_every_reader_resolves_stored_links_against_the_page_base(tmp_path, page, crawl_url, urls, offer_urls):
    g = str(tmp_path / "g.bin")
    vyr.build_graph([(crawl_url, page) if crawl_url else page], g)
    assert {r["p.name"]: r["p.url"] for r in vyr.query(g, "MATCH (p:Product) RETURN p.name, p.url")} == urls
    assert [r["o.url"] for r in vyr.query(g, "MATCH (:Product)-[:Offers]->(o) RETURN o.url")] == offer_urls


AUTOPAGER_52 = os.path.join(CORPUS, "autopager", "52.html")


@pytest.mark.skipif(not os.path.exists(AUTOPAGER_52), reason="shared corpus not present")
def test_relative_product_links_become_absolute_on_a_real_listing(tmp_path):
    g = str(tmp_path / "g.bin")
    with open(AUTOPAGER_52, "rb") as f:
        vyr.build_graph([as_a_browser_reads(f.read())], g)
    urls = [r["p.url"] for r in vyr.query(g, "MATCH (p:Product) RETURN p.url")]
    assert urls and all(u.startswith("http://www.debijenkorf.nl/") for u in urls)


def shared_pages():
    """[(url or None, html)] for the corpus and benchmark pages, with the address each was
    fetched from where its source names it: the corpus's SOURCES.md for the benchmark pages it
    copied, ground-truth.json for the product benchmark."""
    urls = {}
    line = re.compile(r"→ `([^`]+)` — (\S+);")
    with open(os.path.join(CORPUS, "SOURCES.md"), encoding="utf-8") as f:
        for m in map(line.search, f):
            if m:
                urls[os.path.join(CORPUS, "zyte-product-benchmark", m.group(1))] = m.group(2)
    bench = os.path.join(SHARED, "product-benchmark")
    with open(os.path.join(bench, "ground-truth.json"), encoding="utf-8") as f:
        for key, truth in json.load(f).items():
            if truth.get("url"):
                urls[os.path.join(bench, key + ".html")] = truth["url"]
    paths = sorted(glob.glob(os.path.join(CORPUS, "**", "*.htm*"), recursive=True))
    paths += sorted(glob.glob(os.path.join(bench, "*.html")))
    pages = []
    for path in paths:
        with open(path, "rb") as f:
            pages.append((urls.get(path), as_a_browser_reads(f.read())))
    return pages


ADDRESS = re.compile(r'<link[^>]*rel="canonical"[^>]*href="(https?://[^"]+)"|og:url"\s+content="(https?://[^"]+)"')


def site_of(url, html):
    """The shop a page is grouped under: its fetch address's host, else the address it states,
    else the page alone."""
    if url is None:
        m = ADDRESS.search(html)
        url = m and (m.group(1) or m.group(2))
    if not url:
        return ("page", id(html))
    host = url.split("://", 1)[1].split("/", 1)[0].split("?", 1)[0].split(":", 1)[0].lower()
    return host[4:] if host.startswith("www.") else host


def product_keys(path):
    return collections.Counter(
        (r["p.url"] or r["p.name"], r["p.price"], r["p.currency"])
        for r in vyr.query(path, "MATCH (p:Product) RETURN p.url, p.name, p.price, p.currency"))


@pytest.mark.skipif(not os.path.isdir(os.path.join(SHARED, "product-benchmark")) or not os.path.isdir(CORPUS),
                    reason="shared corpus or product benchmark not present")
def test_many_shops_in_one_graph_hold_the_products_of_each_shop_built_alone(tmp_path):
    pages = shared_pages()
    assert len(pages) == 241
    items = [(url, html) if url else html for url, html in pages]
    together = str(tmp_path / "all.bin")
    vyr.build_graph(items, together)
    by_site = collections.defaultdict(list)
    for (url, html), item in zip(pages, items):
        by_site[site_of(url, html)].append(item)
    alone = collections.Counter()
    for k, site_items in enumerate(by_site.values()):
        path = str(tmp_path / ("site%d.bin" % k))
        vyr.build_graph(site_items, path)
        alone += product_keys(path)
    assert product_keys(together) == alone
