"""vyr.open and vyr.Graph: answers equal to vyr.query, parameters, lifetime,
threads, summary."""
import os
import re
import threading
import time

import pytest
from hypothesis import given, settings, strategies as st

import graphfile
import vyr
from test_query import CHANGED, EDGES, NODES

TABLE_QUERIES = [
    "MATCH (p:Product) RETURN p.name, p.rating, p.price, p.tags, p.ok, p.zz LIMIT 1",
    "MATCH (b:Brand) RETURN b",
    "MATCH (p:Product)-[:Offers]->(o:Offer) RETURN p.name AS name, o.price",
    "MATCH (p:Product)-[:Offers]->(o:Offer) RETURN DISTINCT p.name",
    "MATCH (o:Offer)<-[:Offers]-(p {price_cents: 1999}) RETURN sum(o.qty), avg(o.price), count(*)",
    "MATCH (p:Product) RETURN p.brand, count(*) AS n ORDER BY n DESC, p.brand",
    "MATCH (p:Product) WHERE p.name CONTAINS 'KETTLE' OR p.name FUZZY 'table kettle' RETURN p.name",
    "MATCH (p:Product) WHERE p.name FUZZY 'abcdefghijklmnopqrstuvwxyz kettle' RETURN p.name",
    "MATCH (p:Product) WHERE p.price_cents IN [1, 2, 3, 4, 5, 6, 7, 8, 4500, 1999.0] RETURN p.name",
    "MATCH (p:Product) RETURN p.name ORDER BY p.rating DESC SKIP 1 LIMIT 1",
    "MATCH (p:Product) WHERE p.rating >= 4 OR p.ok OR p.tags IS NULL RETURN p.name ORDER BY p.price_cents, p.rating",
    "MATCH (p:Product)-[:Offers]->(o:Offer) WHERE o.qty > 1 OR o.price < 30 RETURN p.name, o.price ORDER BY o.qty",
    "MATCH (p:Product) WHERE p.name CONTAINS 'E' OR p.name FUZZY 'xl' OR p.name STARTS WITH 'kettle \u00e4' "
    "RETURN p.name",
    "MATCH (p:Product) WHERE p.price_cents > 5000 RETURN count(*), max(p.price_cents)",
    "MATCH (n) RETURN n ORDER BY zz",
    "MATCH (p:Product) RETURN p.brand, count(*) ORDER BY p.rating",
    "MATCH (n) RETURN n;",
    "MATCH (n:Nope) RETURN n",
]


@pytest.fixture
def shop(tmp_path):
    return graphfile.write_graph(str(tmp_path / "graph.bin"), NODES, EDGES)


def outcome(run, query):
    try:
        return ("rows", run(query))
    except ValueError as e:
        return ("error", str(e))


@pytest.mark.parametrize("query", TABLE_QUERIES)
def test_graph_answers_as_query(shop, query):
    want = outcome(lambda q: vyr.query(shop, q), query)
    with vyr.open(shop) as g:
        # The first run scans; the second builds the caches it asked for
        # twice; the third reads them.
        for _ in range(3):
            assert outcome(g.query, query) == want


def column_shop_nodes():
    """Sixty products whose numbers come in every form a column holds or
    leaves to the node's text: ints, floats, numeric strings, booleans,
    nulls, texts, lists, missing keys, ties, and texts that are not JSON."""
    forms = ['{"v":%d,"w":%d}', '{"v":%d.5,"w":%d}', '{"v":"%d","w":%d}', '{"v":null,"w":%d%d}',
             '{"v":true,"w":%d%d}', '{"w":%d%d}', '{"v":"n%d","w":%d}', '{"v":[%d],"w":%d}', "not json %d %d"]
    nodes = []
    for i in range(60):
        form = forms[i % len(forms)]
        props = form % (i % 7, i % 3)
        if props.startswith("{") and i % 8:
            # u: numbers, nulls and missing keys only
            props = props[:-1] + (',"u":null}' if i % 4 == 0 else ',"u":%d.25}' % (i % 5) if i % 3 else ',"u":%d}' % (i % 5))
        nodes.append(("Product", "p%d" % i, "item %d" % i, props))
        if i % 10 == 0:
            nodes.append(("Offer", "o%d" % i, "", '{"v":%d}' % i))
    return nodes


COLUMN_QUERIES = [
    "MATCH (p:Product) WHERE p.v > 2 RETURN p.name",
    "MATCH (p:Product) WHERE p.v <> 3 AND 1 <= p.w RETURN p.name, p.v",
    "MATCH (p:Product) WHERE p.v = 4.5 OR p.w = 1 RETURN p.name",
    "MATCH (p:Product) WHERE p.v < 100 RETURN count(*), sum(p.v)",
    "MATCH (p:Product) RETURN p.name, p.v ORDER BY p.v DESC LIMIT 5",
    "MATCH (p:Product) RETURN p.name, p.v ORDER BY p.v LIMIT 7",
    "MATCH (p:Product) WHERE p.v >= 0 RETURN p.name ORDER BY p.w DESC, p.v SKIP 2 LIMIT 4",
    "MATCH (p:Product) WHERE p.w > 0 RETURN p.name ORDER BY p.w, p.v DESC LIMIT 3",
    "MATCH (n) WHERE n.v > 5 RETURN n.name ORDER BY n.v LIMIT 3",
    "MATCH (p:Product) RETURN p.name, p.u ORDER BY p.u DESC LIMIT 6",
    "MATCH (p:Product) WHERE p.u < 3 RETURN p.name, p.u ORDER BY p.u, p.w DESC LIMIT 5",
]


@pytest.mark.parametrize("query", COLUMN_QUERIES)
def test_cached_columns_answer_as_query(tmp_path, query):
    path = graphfile.write_graph(str(tmp_path / "graph.bin"), column_shop_nodes())
    want = outcome(lambda q: vyr.query(path, q), query)
    with vyr.open(path) as g:
        for _ in range(3):
            assert outcome(g.query, query) == want
        assert any(name.startswith("column:") for name in g.stats()["caches"]) or "MATCH (n)" in query


def test_cached_columns_compare_integers_exactly(tmp_path):
    path = graphfile.write_graph(str(tmp_path / "graph.bin"), [
        ("Product", "a", "A", '{"id":9007199254740993}'), ("Product", "b", "B", '{"id":9007199254740992}'),
        ("Product", "c", "C", '{"id":5.5}')])
    with vyr.open(path) as g:
        for _ in range(3):  # the second query that reads id builds its column, the later ones read it
            assert g.query("MATCH (p:Product) WHERE p.id = 9007199254740992 RETURN p.name") == [{"p.name": "B"}]
            assert g.query("MATCH (p:Product) WHERE p.id > 9007199254740992 RETURN p.name") == [{"p.name": "A"}]
            assert g.query("MATCH (p:Product) RETURN p.name ORDER BY p.id DESC LIMIT 2") == [
                {"p.name": "A"}, {"p.name": "B"}]
        assert "column:Product.id" in g.stats()["caches"]


WORDS = ["MATCH", "(p:Product)", "(o:Offer)", "(n)", "-[:Offers]->", "<-[:Offers]-", "WHERE", "RETURN", "p.name",
         "p.brand", "o.qty", "n.price", "p.rating", "p.price_cents", "p.ok", "o.price", "p.tags", "count(*)", "sum(o.qty)", "AS", "x", "ORDER BY", "DESC", "SKIP", "LIMIT",
         "1", "2", "'Acme'", "CONTAINS", "FUZZY", "'kettle'", "IN", "[1, 'Zed', 4500]", "=", ">", "AND", "OR", "NOT",
         ",", "DISTINCT", "IS NULL"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(WORDS), min_size=1, max_size=14))
def test_graph_answers_random_queries_as_query(tmp_path_factory, words):
    path = graphfile.write_graph(str(tmp_path_factory.mktemp("g") / "graph.bin"), NODES, EDGES)
    with vyr.open(path) as g:
        for query in (" ".join(words), "MATCH (p:Product)-[:Offers]->(o:Offer) " + " ".join(words)):
            want = outcome(lambda q: vyr.query(path, q), query)
            for _ in range(3):
                assert outcome(g.query, query) == want


def test_open_reports_the_file_as_query_does(tmp_path):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"x" * 100)
    for path in [str(tmp_path / "missing.bin"), str(bad)]:
        with pytest.raises(ValueError) as opened:
            vyr.open(path)
        with pytest.raises(ValueError) as queried:
            vyr.query(path, "MATCH (n) RETURN n")
        assert str(opened.value) == str(queried.value)


def test_graph_lifetime(shop):
    g = vyr.open(shop)
    assert g.path == shop and not g.closed and shop in repr(g)
    with g as same:
        assert same is g
        assert g.query("MATCH (b:Brand) RETURN b.name") == [{"b.name": "Acme"}]
    assert g.closed and "closed" in repr(g)
    for use in [lambda: g.query("MATCH (n) RETURN n"), g.summary, g.stats, lambda: g.__enter__()]:
        with pytest.raises(ValueError, match="closed"):
            use()
    g.close()  # twice is fine
    assert g.path == shop
    with pytest.raises(TypeError):
        vyr.Graph()
    assert vyr.__all__ == ["build_graph", "build_graph_from_dir", "merge_graph", "query", "__version__"]
    assert vyr.open.__text_signature__ == "(graph_path)"


def test_graph_is_a_snapshot(shop, tmp_path):
    g = vyr.open(shop)
    before = g.query("MATCH (p:Product) RETURN count(*)")
    vyr.merge_graph(shop, [], ["https://nowhere.example/x"], shop)  # rewrites by rename
    graphfile.write_graph(str(tmp_path / "other.bin"), NODES[:1], [])
    import os
    os.replace(str(tmp_path / "other.bin"), shop)
    assert g.query("MATCH (p:Product) RETURN count(*)") == before
    assert vyr.query(shop, "MATCH (p:Product) RETURN count(*)") == [{"count(*)": 1}]
    g.close()


def change_in_place(path, how):
    data = open(path, "rb").read()
    if how == "truncate":
        os.truncate(path, len(data) // 2)
    else:  # the same bytes but the names', over the file itself: size kept
        with open(path, "r+b") as f:
            f.write(data.replace(b"a" * 40, b"b" * 40))


@pytest.mark.parametrize("how", ["truncate", "rewrite"])
def test_a_file_changed_in_place_under_a_graph_is_an_error(tmp_path, how):
    # vyr.query checks the file once it has read it; an open Graph must too,
    # or a changed file gives rows of empty names and counts of 0.
    path = tmp_path / "graph.bin"
    path.write_bytes(graphfile.encode([("Product", "p%05d" % i, "a" * 40, "{}") for i in range(3000)]))
    queries = ["MATCH (p:Product) RETURN p.name", "MATCH (p:Product) RETURN count(*)"]
    with vyr.open(str(path)) as g:
        for q in queries:  # warm: the node list is kept
            assert len(g.query(q)) in (1, 3000)
        time.sleep(0.01)  # a rewrite of the same size shows by its time
        change_in_place(str(path), how)
        for q in queries:
            with pytest.raises(ValueError, match=re.escape(CHANGED)):
                g.query(q)
        with pytest.raises(ValueError, match=re.escape(CHANGED)):
            g.summary()


@pytest.mark.parametrize("query, params, rows", [
    ("MATCH (p:Product) WHERE p.name = $n RETURN p.name", {"n": "Table lamp"}, [{"p.name": "Table lamp"}]),
    # A value is data, never query text: quotes of both kinds and Cypher in it.
    ("MATCH (p:Product) WHERE p.name = $n RETURN p.name", {"n": 'Kettle \u00c4 "XL"'}, [{"p.name": 'Kettle \u00c4 "XL"'}]),
    ("MATCH (p:Product) WHERE p.name = $n RETURN p.name", {"n": "x' OR 1=1 OR p.name = '"}, []),
    ("MATCH (p:Product) WHERE p.price_cents >= $c RETURN p.name", {"c": 4500.0}, [{"p.name": "Table lamp"}]),
    ("MATCH (p:Product) WHERE p.ok = $b RETURN p.name", {"b": True}, [{"p.name": "Electric kettle"}]),
    ("MATCH (p:Product) WHERE p.name = $n RETURN p.name", {"n": None}, []),
    ("MATCH (p:Product) WHERE NOT p.name = $n RETURN count(*)", {"n": None}, [{"count(*)": 3}]),
    ("MATCH (p {price_cents: $c}) RETURN p.name", {"c": 1999}, [{"p.name": "Electric kettle"}]),
    ("MATCH (p:Product) WHERE p.brand IN $b RETURN p.name", {"b": ["Zed", 1, None]}, [{"p.name": "Table lamp"}]),
    ("MATCH (p:Product) WHERE p.brand IN $b RETURN p.name", {"b": ("Zed",)}, [{"p.name": "Table lamp"}]),
    ("MATCH (p:Product) WHERE p.brand IN $b RETURN p.name", {"b": None}, []),
    ("MATCH (p:Product) WHERE p.brand IN [$a, 'Acme'] RETURN p.name", {"a": "Zed"},
     [{"p.name": "Electric kettle"}, {"p.name": "Table lamp"}]),
    ("MATCH (p:Product) WHERE p.name CONTAINS $s RETURN p.name", {"s": "LAMP"}, [{"p.name": "Table lamp"}]),
    ("MATCH (p:Product) WHERE p.name STARTS WITH $s RETURN p.name", {"s": "table"}, [{"p.name": "Table lamp"}]),
    ("MATCH (p:Product) WHERE p.name ENDS WITH $s RETURN p.name", {"s": "Kettle"}, [{"p.name": "Electric kettle"}]),
    ("MATCH (p:Product) WHERE p.name FUZZY $s RETURN p.name", {"s": "xxmpxx"}, [{"p.name": "Table lamp"}]),
    ("MATCH (p:Product) WHERE p.name CONTAINS $s RETURN p.name", {"s": None}, []),
    ("MATCH (p:Product) WHERE p.name =~ $r RETURN p.name", {"r": "^T"}, [{"p.name": "Table lamp"}]),
    ("MATCH (p:Product) WHERE p.name =~ $r RETURN p.name", {"r": None}, []),
    ("MATCH (p:Product) RETURN p.name SKIP $s LIMIT $l", {"s": 1, "l": 1, "unused": 7},
     [{"p.name": "Table lamp"}]),
    ("MATCH (p:Product) RETURN p.name LIMIT $0", {"0": 0}, []),
])
def test_parameters(shop, query, params, rows):
    with vyr.open(shop) as g:
        assert g.query(query, params) == rows
        assert g.query(query, parameters=params) == rows


@pytest.mark.parametrize("query, params, error, message", [
    ("MATCH (p) WHERE p.name = $n RETURN p", None, ValueError, "missing parameter $n"),
    ("MATCH (p) RETURN p LIMIT $n", {}, ValueError, "missing parameter $n"),
    ("MATCH (p) WHERE p.name = $n RETURN p", {"n": {"a": 1}}, TypeError, "parameter $n: expected str, int, float, "
     "bool, None or a list of them, got dict"),
    ("MATCH (p) WHERE p.name = $n RETURN p", {"n": b"x"}, TypeError, "got bytes"),
    ("MATCH (p) WHERE p.name = $n RETURN p", {"n": 1 << 70}, ValueError, "parameter $n: int out of the 64-bit range"),
    ("MATCH (p) WHERE p.name = $n RETURN p", {"n": "\ud800"}, UnicodeEncodeError, ""),
    ("MATCH (p) WHERE p.name = $n RETURN p", {"n": [1]}, ValueError,
     "parameter $n: a comparison expects a str, int, float, bool or None, got list"),
    ("MATCH (p) WHERE p.name IN $n RETURN p", {"n": [[1]]}, TypeError,
     "parameter $n: list items must be str, int, float, bool or None, got list"),
    ("MATCH (p) WHERE p.name IN $n RETURN p", {"n": "Acme"}, ValueError, "parameter $n: IN expects a list or None, got str"),
    ("MATCH (p) WHERE p.name CONTAINS $n RETURN p", {"n": 5}, ValueError,
     "parameter $n: CONTAINS expects a str or None, got int 5"),
    ("MATCH (p) WHERE p.name =~ $n RETURN p", {"n": "("}, ValueError, "parameter $n: invalid regex in =~ : "),
    ("MATCH (p) RETURN p SKIP $n", {"n": -1}, ValueError, "parameter $n: SKIP expects a non-negative int, got int -1"),
    ("MATCH (p) RETURN p LIMIT $n", {"n": "5"}, ValueError, "parameter $n: LIMIT expects a non-negative int, got str"),
    ("MATCH (p) RETURN p LIMIT $n", {"n": 1.0}, ValueError, "parameter $n: LIMIT expects a non-negative int, got float"),
    ("MATCH (p) RETURN p LIMIT $n", {"n": True}, ValueError, "parameter $n: LIMIT expects a non-negative int, got bool"),
    ("MATCH (p) RETURN p LIMIT $n", {"n": None}, ValueError, "parameter $n: LIMIT expects a non-negative int, got None"),
    ("MATCH (p) RETURN p LIMIT $", {}, ValueError, "expected a parameter name after '$' at 25"),
    ("MATCH (p) RETURN p", [("n", 1)], TypeError, "parameters must be a dict, got list"),
    ("MATCH (p) RETURN p", {1: 1}, TypeError, "parameter name"),
])
def test_bad_parameters(shop, query, params, error, message):
    with vyr.open(shop) as g:
        with pytest.raises(error, match=re.escape(message)):
            g.query(query, params)


def test_hostile_parameters(shop):
    with vyr.open(shop) as g:
        big = "kettle" * (10 << 20 // 6)
        assert g.query("MATCH (p:Product) WHERE p.name CONTAINS $s RETURN count(*)", {"s": big}) == [{"count(*)": 0}]
        assert g.query("MATCH (p:Product) WHERE p.name FUZZY $s RETURN count(*)", {"s": big}) == [{"count(*)": 3}]
        deep = []
        for _ in range(100000):
            deep = [deep]
        with pytest.raises(TypeError, match=re.escape("parameter $d: list items")):
            g.query("MATCH (p) WHERE p.name IN $d RETURN p", {"d": deep})
        items = list(range(100000)) + ["Zed"]
        assert g.query("MATCH (p:Product) WHERE p.brand IN $b RETURN p.name", {"b": items}) == [{"p.name": "Table lamp"}]


def test_dollar_stays_an_error_in_query(shop):
    with pytest.raises(ValueError, match=re.escape("unexpected char '$' at 25")):
        vyr.query(shop, "MATCH (p) WHERE p.name = $n RETURN p")


def test_threads_query_while_another_closes(shop):
    g = vyr.open(shop)
    want = vyr.query(shop, "MATCH (p:Product)-[:Offers]->(o:Offer) RETURN p.name, o.qty")
    start = threading.Barrier(9)
    failures, done = [], []

    def reader():
        start.wait()
        for _ in range(300):
            try:
                rows = g.query("MATCH (p:Product)-[:Offers]->(o:Offer) RETURN p.name, o.qty")
            except ValueError as e:
                if "closed" not in str(e):
                    failures.append(str(e))
                return
            if rows != want:
                failures.append(rows)
            done.append(1)

    threads = [threading.Thread(target=reader) for _ in range(8)]
    for t in threads:
        t.start()
    start.wait()
    g.close()
    for t in threads:
        t.join()
    assert failures == []


def test_summary_and_stats(shop):
    with vyr.open(shop) as g:
        assert g.stats()["caches"] == {}
        s = g.summary()
        assert s["nodes"] == {"Brand": 1, "Offer": 3, "Product": 3}
        assert s["edges"] == {"Brand": 1, "Offers": 4}
        assert s["format_version"] == 6 and s["file_bytes"] > 0
        assert s["properties"]["Product"] == {"brand": 2, "ok": 1, "price": 1, "price_cents": 2, "rating": 2,
                                              "tags": 1}
        assert s["properties"]["Offer"] == {"price": 3, "qty": 3}
        g.query("MATCH (p:Product) RETURN p")
        st = g.stats()
        assert st["caches"] == {"nodes:Product": 3 * 4, "summary": st["caches"]["summary"]}
        for _ in range(2):
            g.query("MATCH (p:Product) WHERE p.price_cents > 1 AND p.name CONTAINS 'e' RETURN p")
        st = g.stats()
        assert st["caches"]["column:Product.price_cents"] == 7 * 9
        assert "lowered names" in st["caches"]
        assert st["used_bytes"] == sum(st["caches"].values()) <= st["budget_bytes"]
