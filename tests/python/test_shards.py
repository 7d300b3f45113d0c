"""vyr_shards: shard assignment, the combination of shard rows, and jobs on a
local Dask cluster.

The reference for every combined result is vyr.query on one graph built from
the same pages in shard order; the pages never share a node id across shops,
so that graph holds exactly the shards' nodes. The real pages (the corpus by
folder, and the corpus and product benchmark as (url, html) pairs by the site
of their urls) are checked the same way.
"""
import json
import math
import os
import random
import re
import subprocess
import sys
import warnings

import pytest

import shardpages
import vyr

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))

import vyr_shards  # noqa: E402
from vyr_shards import NotCombinable, query_files, shard_of, site_of  # noqa: E402
from vyr_shards import worker  # noqa: E402
from vyr_shards.cypher import parse  # noqa: E402

SHARED = os.path.join(ROOT, "..", "shared")
CORPUS = os.path.join(SHARED, "corpus")
N_SHARDS = 4


@pytest.mark.parametrize("url, site", [
    ("https://WWW.Shop.example:8443/p/1?x=2", "shop.example"),
    ("http://shop.example/p/1", "shop.example"),
    ("https://www2.shop.example/", "www2.shop.example"),
    ("  https://xn--kche-0ra.example/p ", "xn--kche-0ra.example"),
    ("not a url", ""),
])
def test_site_of(url, site):
    assert site_of(url) == site


def test_group_by_site_keeps_the_pairs_in_order():
    pairs = [("https://www.a.example/1", "A1"), ("http://b.example/1", "B1"), ("https://A.example:8443/2", "A2")]
    assert vyr_shards.group_by_site(pairs) == {"a.example": [pairs[0], pairs[2]], "b.example": [pairs[1]]}


@pytest.mark.parametrize("page, message", [
    (7, "a page must be HTML (str or bytes) or a (url, html) pair, got int"),
    (("https://a.example/",), "a page pair must be (url, html) with a str url, got ('str',)"),
    ((None, "<html></html>"), "a page pair must be (url, html) with a str url, got ('NoneType', 'str')"),
])
def test_a_malformed_page_names_what_it_got(page, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        worker.build_shard([("a.example", ["<html></html>", page])], "/nonexistent/never-written.bin")


def test_a_rerun_with_other_urls_builds_the_shard_again(tmp_path):
    html = shardpages.page("a.example", 1, random.Random(3), stated_url=False)[1]
    out = str(tmp_path / "s.bin")
    for url in ("https://a.example/x", "https://a.example/y"):
        worker.build_shard([("a.example", [(url, html)])], out)
        assert vyr.query(out, "MATCH (p:Product) RETURN p.url") == [{"p.url": url}]


def test_shard_of_is_the_documented_crc32():
    # Pinned: a crawler elsewhere computes the same numbers.
    assert [shard_of(s, 8) for s in ("shop.example", "b.example", "amznscrp")] == [3, 1, 1]
    assert shard_of("shop.example", 1) == 0
    with pytest.raises(ValueError, match="n_shards must be at least 1"):
        shard_of("shop.example", 0)


def _build(folder, sites, n_shards):
    """Shard files and the one-graph reference, from {site: [html]}."""
    shards = [[] for _ in range(n_shards)]
    for site in sorted(sites):
        shards[shard_of(site, n_shards)].extend(sites[site])
    paths = []
    for i, pages in enumerate(shards):
        paths.append(os.path.join(folder, "shard{}.bin".format(i)))
        vyr.build_graph(pages, paths[-1])
    single = os.path.join(folder, "single.bin")
    vyr.build_graph([p for pages in shards for p in pages], single)
    return paths, single


def _synthetic_sites():
    return {host: [html for _, html in pages] for host, pages in shardpages.shops(12, 6).items()}


def _corpus_sites():
    return {d: worker._load_pages(os.path.join(CORPUS, d)) for d in sorted(os.listdir(CORPUS))
            if os.path.isdir(os.path.join(CORPUS, d))}


def _read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", errors="replace")


def corpus_and_benchmark_pairs():
    """(url, html) for every page of the corpus and the product benchmark.

    The benchmark's truth and the corpus notes give the address each of their
    pages was fetched from; the other corpus sources recorded none, so each of
    them stands for one site named after its folder."""
    with open(os.path.join(CORPUS, "SOURCES.md"), encoding="utf-8") as f:
        fetched = {"zyte-product-benchmark/" + name: url
                   for name, url in re.findall(r"→ `([^`]+)` — (\S+);", f.read())}
    pairs = []
    for d in sorted(os.listdir(CORPUS)):
        if os.path.isdir(os.path.join(CORPUS, d)):
            for path in worker._html_files(os.path.join(CORPUS, d)):
                name = os.path.basename(path)
                url = fetched.get(d + "/" + name, "https://{}.corpus.test/{}".format(d, name))
                pairs.append((url, _read(path)))
    bench = os.path.join(SHARED, "product-benchmark")
    with open(os.path.join(bench, "ground-truth.json"), encoding="utf-8") as f:
        truth = json.load(f)
    pairs += [(truth[os.path.basename(p)[:-len(".html")]]["url"], _read(p)) for p in worker._html_files(bench)]
    return pairs


@pytest.fixture(scope="module", params=["synthetic", "corpus", "pairs"])
def dataset(request, tmp_path_factory):
    if request.param == "pairs":
        pairs = corpus_and_benchmark_pairs()
        assert len(pairs) == 241
        sites = vyr_shards.group_by_site(pairs)
    else:
        sites = _synthetic_sites() if request.param == "synthetic" else _corpus_sites()
    paths, single = _build(str(tmp_path_factory.mktemp(request.param)), sites, N_SHARDS)
    return request.param, paths, single


def same_rows(a, b):
    """Equal rows, floats up to rounding: a sum over shards adds in another order."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-12)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_rows(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same_rows(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


QUERIES = [
    # plain and filtered, in match order, nodes included
    "MATCH (n) RETURN n, n.name",
    "MATCH (p:Product) WHERE p.weight > 0 AND p.name STARTS WITH 'k' RETURN p.name, p.weight, p",
    "MATCH (p:Product)-[:Offers]->(o:Offer) RETURN p.name, o.price, o",
    "MATCH (o:Offer)<-[:Offers]-(p:Product {name: 'Lamp'}) RETURN p.url, o.price",
    "MATCH (p:Product)-->(x) WHERE NOT (p.weight > 1 OR p.weight < 0) RETURN x",
    "MATCH (n) RETURN n.kind LIMIT 7",
    "MATCH (n) RETURN n SKIP 5 LIMIT 3",
    "MATCH (n) RETURN n.name SKIP 100000",
    "MATCH (n) RETURN n LIMIT 0",
    # ORDER BY, with keys inside and outside RETURN, aliases, nulls and ties
    "MATCH (p:Product) RETURN p.name ORDER BY p.weight DESC, p.name LIMIT 6",
    "MATCH (p:Product) RETURN p.name AS nm, p ORDER BY nm SKIP 2 LIMIT 5",
    "MATCH (p:Product) RETURN p.url ORDER BY p.weight",
    "MATCH (p:Product) RETURN p.url, p.category ORDER BY p.category DESC, p.weight SKIP 3",
    "MATCH (n) RETURN n ORDER BY n LIMIT 4",
    "MATCH (p:Product) WHERE p.name = 'Lamp' OR p.weight >= 2 RETURN p.name ORDER BY p.name",
    # DISTINCT, alone and with ORDER BY, SKIP and LIMIT
    "MATCH (p:Product) RETURN DISTINCT p.name",
    "MATCH (p:Product) RETURN DISTINCT p.name, p.category SKIP 1 LIMIT 4",
    "MATCH (p:Product) RETURN DISTINCT p.name ORDER BY p.weight DESC LIMIT 3",
    "MATCH (p:Product) RETURN DISTINCT p.category ORDER BY p.category LIMIT 2",
    "MATCH (p:Product)-[:Brand]->(b) RETURN DISTINCT b",
    # every aggregate, with and without groups (no ORDER BY: group-key order)
    "MATCH (p:Product) RETURN count(*)",
    "MATCH (p:Product) RETURN count(p.weight) AS c, sum(p.weight), avg(p.weight), min(p.weight), max(p.weight)",
    "MATCH (p:Product) RETURN p.category, count(*), sum(p.weight), avg(p.weight), min(p.weight), max(p.weight)",
    "MATCH (p:Product) RETURN p.name, avg(p.size), sum(p.size), count(p.size), min(p.size)",
    "MATCH (p:Product)-[:Brand]->(b) RETURN p.category, avg(b), sum(b), max(b), count(b)",
    "MATCH (p:Product)-[:AggregateRating]->(r) RETURN p.name, avg(r.ratingValue), max(r.reviewCount)",
    "MATCH (p:Product)-[:Brand]->(b) RETURN b, count(*) AS n",
    "MATCH (p:Product) WHERE p.weight > 0 OR p.name CONTAINS 'kettle' RETURN p.name, count(*)",
    "MATCH (p:Product) RETURN DISTINCT count(*) AS n SKIP 0 LIMIT 1",
    "MATCH (p:Product) RETURN p.category, p.name, count(*) SKIP 2 LIMIT 3",
    # text the plan copies or rewrites: keywords as names, quoting, repeated columns
    "match (return:Product) where return.name <> 'RETURN x ORDER BY' return return.name AS `order`",
    "MATCH (`my p`:Product)\u3000WHERE `my p`.name =~ '(?i)^k' RETURN `my p`.name, `my p`.weight AS w ORDER BY w",
    "MATCH (p:Product) RETURN p.name AS x, p.weight AS `x y` ORDER BY x DESC LIMIT 5",
]


@pytest.mark.parametrize("query", QUERIES)
def test_combined_rows_equal_one_graph(dataset, query):
    _, paths, single = dataset
    expected = vyr.query(single, query)
    got = query_files(paths, query)
    assert same_rows(got, expected), (got, expected)


def _random_query(rng):
    """A query of the combinable kinds, over keys whose values sort among each other."""
    pattern, names = rng.choice([("(p:Product)", ["p"]), ("(n)", ["n"]),
                                 ("(p:Product)-[:Offers]->(o:Offer)", ["p", "o"]), ("(p:Product)-->(x)", ["p", "x"])])
    props = ["name", "weight", "category", "url", "kind", "price", "zz"]
    q = "MATCH " + pattern
    if rng.random() < 0.5:
        q += " WHERE " + " AND ".join(
            rng.choice(["{v}.{p} > 1", "{v}.{p} = 'Lamp'", "{v}.{p} IS NULL", "{v}.{p} CONTAINS 'k'",
                        "NOT ({v}.{p} < 2 OR {v}.{p} = 'Home')", "{v}.{p} IN [1, 'Home', 2.5]"]).format(
                v=rng.choice(names), p=rng.choice(props)) for _ in range(rng.randint(1, 2)))
    aggregated = rng.random() < 0.35
    items = []
    for _ in range(rng.randint(1, 3)):
        v = rng.choice(names)
        if aggregated and rng.random() < 0.6:
            items.append(rng.choice(["count(*)", "{}({})".format(
                rng.choice(["count", "sum", "avg", "min", "max"]), rng.choice([v, v + "." + rng.choice(props)]))]))
        else:
            items.append(rng.choice([v, "{}.{}".format(v, rng.choice(props))]))
    q += " RETURN " + ("DISTINCT " if rng.random() < 0.3 else "") + ", ".join(items)
    if not aggregated and rng.random() < 0.5:
        q += " ORDER BY " + ", ".join("{}.{}{}".format(rng.choice(names), rng.choice(["name", "weight", "url", "zz"]),
                                                      rng.choice(["", " DESC"])) for _ in range(rng.randint(1, 2)))
    if rng.random() < 0.3:
        q += " SKIP {}".format(rng.randint(0, 8))
    if rng.random() < 0.4:
        q += " LIMIT {}".format(rng.randint(0, 8))
    return q


def test_random_queries_combine_like_one_graph(dataset):
    _, paths, single = dataset
    rng = random.Random(15)
    for _ in range(200):
        q = _random_query(rng)
        try:
            expected = vyr.query(single, q)
        except ValueError as e:
            with pytest.raises(ValueError, match="^" + re.escape(str(e)) + "$"):
                query_files(paths, q)
            continue
        got = query_files(paths, q)
        if expected == [] and all(r.agg for r in parse(q).returns):
            continue  # aggregates alone over no match: one row once the engine agrees
        assert same_rows(got, expected), q


def _sorted_stable(rows, column, desc):
    nulls = [r for r in rows if r[column] is None]
    rest = sorted((r for r in rows if r[column] is not None), key=lambda r: r[column], reverse=desc)
    return nulls + rest if desc else rest + nulls


# Aggregated rows honour ORDER BY, and aggregates alone over no match give one
# row; the expected rows are built here, not read from today's vyr.query.
def test_order_by_sorts_aggregated_rows(dataset):
    _, paths, single = dataset
    plain = vyr.query(single, "MATCH (p:Product) RETURN p.category AS c, count(*) AS n")
    got = query_files(paths, "MATCH (p:Product) RETURN p.category AS c, count(*) AS n ORDER BY n DESC LIMIT 3")
    assert got == _sorted_stable(plain, "n", True)[:3]
    got = query_files(paths, "MATCH (p:Product) RETURN p.category AS c, count(*) AS n ORDER BY p.category")
    assert got == _sorted_stable(plain, "c", False)
    with pytest.raises(ValueError, match="ORDER BY zz"):
        query_files(paths, "MATCH (p:Product) RETURN p.category, count(*) ORDER BY zz")


def test_aggregates_alone_over_no_match_give_one_row(dataset):
    _, paths, _ = dataset
    q = "MATCH (p:Product) WHERE p.name = 'no such name' RETURN count(*), sum(p.weight), avg(p.weight), min(p.weight)"
    assert query_files(paths, q) == [{"count(*)": 0, "sum(p.weight)": None, "avg(p.weight)": None,
                                      "min(p.weight)": None}]
    grouped = "MATCH (p:Product) WHERE p.name = 'no such name' RETURN p.name, count(*)"
    assert query_files(paths, grouped) == []


@pytest.mark.parametrize("query, message", [
    ("MATCH (p:Product) WHERE p.name = 'Lamp' OR p.weight > 1 RETURN p.name",
     "cannot combine this query across shards: its WHERE clause has OR and no ORDER BY"),
    ("MATCH (p:Product) WHERE (p.weight > 1 AND (p.name = 'Lamp' OR p.weight < 0)) RETURN DISTINCT p.name LIMIT 1",
     "ranked by how many conditions hold"),
    ("MATCH (p:Product) WITH p.name AS n RETURN n", "this query uses WITH"),
    ("MATCH (p:Product) OPTIONAL MATCH (p)-[:Brand]->(b) RETURN p.name, b.name", "this query uses OPTIONAL MATCH"),
    ("MATCH (p:Product) RETURN toLower(p.name)", "this query uses expressions beyond"),
    ("MATCH (p:Product)-[r:Brand]->(b) RETURN type(r)", "this query uses a relationship variable"),
])
def test_uncombinable_queries_name_the_reason(dataset, query, message):
    _, paths, single = dataset
    with pytest.raises(NotCombinable, match=re.escape(message)):
        query_files(paths, query)
    assert query_files(paths[:1], query) == vyr.query(paths[0], query)  # one shard needs no combination


@pytest.mark.parametrize("query, message", [
    ("MATCH (n) RETURN n;", "unexpected char ';' at 18"),
    ("MATCH (n) RETURN n ORDER BY zz", "ORDER BY references unknown variable zz"),
    ("MATCH (p:Product) RETURN sum(zz.x)", "RETURN references unknown variable zz"),
    ("MATCH (p:Product) RETURN p.name, zz.x ORDER BY p.name", "RETURN references unknown variable zz"),
    ("MATCH (p:Product) RETURN p.name AS x, p.weight AS x ORDER BY x DESC LIMIT 5", "RETURN has two columns named x"),
    ("MATCH (p:Product) RETURN p.name LIMIT 4 trailing words",
     "unexpected text after the end of the query: 'trailing' at line 1, column 41"),
])
def test_bad_queries_fail_with_vyr_messages(dataset, query, message):
    _, paths, _ = dataset
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        query_files(paths, query)


@pytest.mark.skipif(not hasattr(vyr, "archive_pages"), reason="this vyr reads no archive files")
def test_archive_files_as_sources_build_what_their_pairs_build(tmp_path):
    archives = [os.path.join(SHARED, "warc", n) for n in
                ("warcfile.warc.gz", "IAH-urls-wget.warc.gz", "example-iana.org-chunked.warc", "example.arc.gz")]
    sites = {os.path.basename(a): a for a in archives}
    by_shard = [[(site, sites[site]) for site in sorted(sites) if shard_of(site, N_SHARDS) == i]
                for i in range(N_SHARDS)]
    with warnings.catch_warnings():
        # A shard the hash gave no archive is an empty graph, not a search of no paths.
        warnings.simplefilter("error")
        records = [worker.build_shard(sources, str(tmp_path / "shard{}.bin".format(i)))
                   for i, sources in enumerate(by_shard)]
    assert any(not sources for sources in by_shard)
    pairs = [pair for sources in by_shard for _, path in sources for pair in vyr.archive_pages(path)]
    assert sum(r["pages"] for r in records) == len(pairs) > 16
    single = str(tmp_path / "single.bin")
    vyr.build_graph(pairs, single)
    for q in ["MATCH (p:Product) RETURN p.url, p.name ORDER BY p.url", "MATCH (p:Product) RETURN count(*)"]:
        assert same_rows(query_files([r["path"] for r in records], q), vyr.query(single, q)), q


def _python_path():
    """For other processes: the shard package, these test helpers, and this vyr."""
    return os.pathsep.join([os.path.join(ROOT, "python"), os.path.dirname(os.path.abspath(__file__)),
                            os.path.dirname(os.path.abspath(vyr.__file__))])


def test_import_does_not_load_dask():
    code = "import sys, vyr, vyr_shards; print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))"
    env = dict(os.environ, PYTHONPATH=_python_path())
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# ----------------------------------------------------------------------------- on a cluster

@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    import dask

    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = _python_path()
    # A task on a worker that dies fails the job at once instead of moving on.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                           dashboard_address=None)
        c = distributed.Client(cluster)
        try:
            yield c
        finally:
            c.close()
            cluster.close()
            if saved is None:
                del os.environ["PYTHONPATH"]
            else:
                os.environ["PYTHONPATH"] = saved


CLUSTER_QUERIES = [
    "MATCH (n) RETURN n, n.name",
    "MATCH (p:Product) RETURN p.url, p.name ORDER BY p.url",
    "MATCH (p:Product) RETURN p.category, count(*), avg(p.weight), max(p.weight)",
    "MATCH (p:Product) RETURN DISTINCT p.name ORDER BY p.weight DESC LIMIT 3",
]


def test_build_from_folders_and_query_on_the_cluster(client, tmp_path):
    sites = {d: os.path.join(CORPUS, d) for d in sorted(os.listdir(CORPUS))
             if os.path.isdir(os.path.join(CORPUS, d))}
    manifest = vyr_shards.build_shards(client, sites, str(tmp_path / "out"), n_shards=N_SHARDS)
    assert manifest == vyr_shards.load_manifest(str(tmp_path / "out" / "manifest.json"))
    files = sum(len([n for n in os.listdir(f) if n.endswith((".html", ".htm"))]) for f in sites.values())
    assert sum(s["pages"] for s in manifest["shards"]) == files
    assert [s["shard"] for s in manifest["shards"]] == list(range(N_SHARDS))
    paths = [s["path"] for s in manifest["shards"]]
    _, single = _build(str(tmp_path), _corpus_sites(), N_SHARDS)
    for q in CLUSTER_QUERIES:
        assert vyr_shards.query_shards(client, manifest, q) == query_files(paths, q), q
    # A folder build lists files in directory order, so compare what does not depend on it.
    q = "MATCH (n) RETURN n.kind, count(*)"
    assert vyr_shards.query_shards(client, manifest, q) == vyr.query(single, q)
    # A re-crawl of a folder folds in the same pages again: upserts in place.
    m2 = vyr_shards.update_shards(client, str(tmp_path / "out" / "manifest.json"), {"parsy": sites["parsy"]})
    shard = shard_of("parsy", N_SHARDS)
    assert m2["shards"][shard]["pages"] == manifest["shards"][shard]["pages"] + len(os.listdir(sites["parsy"]))
    assert vyr_shards.query_shards(client, m2, q) == vyr.query(single, q)


# The pages state no address of their own: every product's url is its pair's,
# and only a shard job that carries the pairs whole can remove it by that url.
@pytest.mark.parametrize("locality", ["shared", "local"])
def test_build_update_and_query_pairs_on_the_cluster(client, tmp_path, locality):
    shops = shardpages.shops(12, 6, stated_url=False)
    pairs = [pair for host in sorted(shops) for pair in shops[host]]
    sites = vyr_shards.group_by_site(pairs)
    manifest_path = str(tmp_path / "m" / "shards.json")
    m1 = vyr_shards.build_shards(client, pairs, str(tmp_path / "out"), n_shards=N_SHARDS,
                                 manifest=manifest_path, locality=locality)
    assert all(("host" in s) == (locality == "local") for s in m1["shards"])
    if locality == "local":
        elsewhere = dict(m1, shards=[dict(s, host="192.0.2.1") for s in m1["shards"]])
        with pytest.raises(RuntimeError, match="shard 0 is stored on host 192.0.2.1, where this cluster has no worker"):
            vyr_shards.query_shards(client, elsewhere, "MATCH (n) RETURN n")
    urls = "MATCH (p:Product) RETURN p.url ORDER BY p.url"
    assert [r["p.url"] for r in vyr_shards.query_shards(client, m1, urls)] == sorted(url for url, _ in pairs)
    _, single = _build(str(tmp_path), sites, N_SHARDS)
    for q in CLUSTER_QUERIES:
        assert same_rows(vyr_shards.query_shards(client, manifest_path, q), vyr.query(single, q)), q

    # Re-crawl two products of one shop and add one, drop one URL of another shop.
    host_a, host_b = sorted(shops)[:2]
    changed_pages = [shardpages.page(host_a, 0, random.Random(1), stated_url=False),
                     shardpages.page(host_a, 99, random.Random(2), stated_url=False)]
    removed = [shops[host_b][0][0]]
    m2 = vyr_shards.update_shards(client, manifest_path, changed_pages, removed)
    assert m2["generation"] == m1["generation"] + 1
    touched = {shard_of(host_a, N_SHARDS), shard_of(host_b, N_SHARDS)}
    for old, new in zip(m1["shards"], m2["shards"]):
        assert (old["path"] != new["path"]) == (old["shard"] in touched)
        assert os.path.exists(old["path"])  # the previous generation stays readable
    got = [r["p.url"] for r in vyr_shards.query_shards(client, m2, urls)]
    assert got == sorted({url for url, _ in pairs + changed_pages} - set(removed))
    merged = str(tmp_path / "merged.bin")
    vyr.merge_graph(single, changed_pages, removed, merged)
    for q in ["MATCH (p:Product) RETURN p.url, p.name, p.weight ORDER BY p.url",
              "MATCH (p:Product) RETURN p.category, count(*), sum(p.weight), min(p.weight)"]:
        assert same_rows(vyr_shards.query_shards(client, m2, q), vyr.query(merged, q)), q

    # A third job retires the files the first generation no longer shares.
    m3 = vyr_shards.update_shards(client, manifest_path, {host_a: changed_pages[:1]})
    live = {s["path"] for s in m2["shards"]} | {s["path"] for s in m3["shards"]}
    for s in m1["shards"]:
        assert os.path.exists(s["path"]) == (s["path"] in live)


def test_a_worker_killed_during_a_build_leaves_the_manifest_and_a_rerun_finishes(client, tmp_path):
    shops = shardpages.shops(12, 4)
    sites = {host: [html for _, html in pages] for host, pages in shops.items()}
    out, manifest_path = str(tmp_path / "out"), str(tmp_path / "out" / "manifest.json")
    first = vyr_shards.build_shards(client, sites, out, n_shards=N_SHARDS)
    with open(manifest_path, "rb") as f:
        before = f.read()

    flag = str(tmp_path / "kill")
    open(flag, "w").close()
    victim = sorted(shops)[3]
    sites[victim] = shardpages.KillSwitch(flag, sites[victim] + [sites[victim][0]])
    with pytest.raises(vyr_shards.ShardJobError, match=r"shard\(s\) failed .* previous manifest is unchanged") as e:
        vyr_shards.build_shards(client, sites, out, n_shards=N_SHARDS)
    # Tasks queued on the same worker die with it.
    assert shard_of(victim, N_SHARDS) in e.value.failed
    with open(manifest_path, "rb") as f:
        assert f.read() == before
    q = "MATCH (p:Product) RETURN p.url ORDER BY p.url"
    expected = vyr_shards.query_shards(client, manifest_path, q)
    assert len(expected) == sum(len(p) for p in shops.values())
    assert all(os.path.exists(s["path"]) for s in first["shards"])

    os.remove(flag)
    second = vyr_shards.build_shards(client, sites, out, n_shards=N_SHARDS)
    assert second["generation"] == first["generation"] + 1
    assert vyr_shards.load_manifest(manifest_path) == second
    assert vyr_shards.query_shards(client, manifest_path, q) == expected


def test_example_runs(tmp_path):
    pytest.importorskip("distributed")
    out = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "shards_example.py"), str(tmp_path)],
                         env=dict(os.environ, PYTHONPATH=_python_path()), capture_output=True, text=True,
                         check=True).stdout
    assert "NC-700 Wireless Noise Cancelling Headphones | 279 | USD" in out
    assert "NC-700 Wireless Noise Cancelling Headphones | 249 | USD" in out  # after the update
    assert "Reinigungstabletten" in out.split("generation 2")[0]
    assert "Reinigungstabletten" not in out.split("generation 2")[1]
    assert "not combinable: cannot combine this query across shards" in out
