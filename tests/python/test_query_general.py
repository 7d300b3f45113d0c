"""The general dialect: expressions, CASE, lists and maps, functions, WITH,
UNWIND, collect, count(DISTINCT), OPTIONAL MATCH, several patterns and
variable-length relationships (the Kuzu oracle compares them at scale:
test_oracle.py; here each form has its rows spelled out)."""
import re

import pytest

import vyr


@pytest.mark.parametrize("query, row", [
    ("RETURN 7 / 2 AS a, -7 / 2 AS b, 7 % 3 AS c, 7.0 / 2 AS d, 2 * 3 - 1 AS e", {"a": 3, "b": -3, "c": 1, "d": 3.5, "e": 5}),
    ("RETURN 'a' + 'b' AS s, [1, 2] + 3 AS l, null + 1 AS n", {"s": "ab", "l": [1, 2, 3], "n": None}),
    ("RETURN null = null AS a, NOT null AS b, true OR null AS c, false AND null AS d, 1 < 'a' AS e, 1 = 'a' AS f",
     {"a": None, "b": None, "c": True, "d": False, "e": None, "f": False}),
    ("RETURN 2 IN [1, 2] AS a, 3 IN [1, null] AS b, null IS NULL AS c, 1 IS NOT NULL AS d",
     {"a": True, "b": None, "c": True, "d": True}),
    ("RETURN [1, 2, 3][1] AS a, [1, 2, 3][-1] AS b, [1, 2, 3][5] AS c, [1, 2, 3, 4][1..3] AS d, {k: 1}.k AS e",
     {"a": 2, "b": 3, "c": None, "d": [2, 3], "e": 1}),
    ("RETURN CASE WHEN 1 > 2 THEN 'x' WHEN 2 > 1 THEN 'y' END AS a, CASE 2 WHEN 1 THEN 'one' ELSE 'other' END AS b",
     {"a": "y", "b": "other"}),
    ("RETURN toLower('ÄB') AS a, toUpper('straße') AS b, trim('  x ') AS c, size('mühle') AS d, "
     "substring('hello', 1, 3) AS e, replace('aXbX', 'X', '-') AS f, split('a,b', ',') AS g",
     {"a": "äb", "b": "STRASSE", "c": "x", "d": 5, "e": "ell", "f": "a-b-", "g": ["a", "b"]}),
    ("RETURN coalesce(null, 2) AS a, toInteger('42') AS b, toInteger(4.7) AS c, toFloat('2.5') AS d, "
     "toString(3) AS e, round(-2.5) AS f, round(2.5) AS g, abs(-4) AS h, toInteger('x') AS i",
     {"a": 2, "b": 42, "c": 4, "d": 2.5, "e": "3", "f": -2.0, "g": 3.0, "h": 4, "i": None}),
    ("RETURN 9007199254740993 + 0 = 9007199254740992 AS exact", {"exact": False}),
])
def test_expressions(tiny_graph, query, row):
    assert vyr.query(str(tiny_graph), query) == [row]


@pytest.mark.parametrize("query, rows", [
    ("UNWIND [3, 1, 2] AS x RETURN x ORDER BY x DESC", [{"x": 3}, {"x": 2}, {"x": 1}]),
    ("UNWIND [1, 1, 2.0, 2, -0.0, 0] AS x RETURN DISTINCT x", [{"x": 1}, {"x": 2.0}, {"x": -0.0}]),
    ("UNWIND [1, 2, 3, null] AS x WITH x WHERE x > 1 RETURN collect(x) AS xs, count(*) AS n", [{"xs": [2, 3], "n": 2}]),
    ("UNWIND ['a', 'b', 'a', null] AS x RETURN count(DISTINCT x) AS d, count(x) AS c, collect(DISTINCT x) AS l",
     [{"d": 2, "c": 3, "l": ["a", "b"]}]),
    ("UNWIND [1, 2, 3, 4] AS x WITH x % 2 AS odd, sum(x) AS s ORDER BY s DESC LIMIT 1 RETURN odd, s",
     [{"odd": 0, "s": 6}]),
    ("UNWIND [] AS x RETURN count(*) AS n, collect(x) AS l, sum(x) AS s", [{"n": 0, "l": [], "s": None}]),
])
def test_unwind_with_and_aggregates(tiny_graph, query, rows):
    assert vyr.query(str(tiny_graph), query) == rows


@pytest.mark.parametrize("query, message", [
    ("RETURN 1 / 0", "division by zero"),
    ("RETURN 9223372036854775807 + 1", "integer overflow in +"),
    ("RETURN 'a' - 1", "cannot apply - to Str and Int"),
    ("RETURN nosuch(1)", "unknown function nosuch"),
    ("MATCH (p) RETURN q.name", "RETURN references unknown variable q"),
    ("MATCH (p) WITH p.name RETURN 1", "WITH p.name needs an alias"),
    ("MATCH (p)-[:Brand*]->(b) RETURN b", "needs an upper bound of at most 10 hops ('*' at line 1, column 18)"),
    ("MATCH (p)-[:Brand*1..11]->(b) RETURN b", "at most 10 hops"),
    ("MATCH (p) WITH p RETURN p.name LIMIT 1 garbage", "unexpected text after the end of the query: 'garbage'"),
    ("MATCH (p) RETURN p.name { x } LIMIT 1", "unexpected text after the end of the query: '{'"),
    ("MATCH (p) RETURN count(count(p))", "an aggregate inside an aggregate"),
])
def test_general_errors(tiny_graph, query, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        vyr.query(str(tiny_graph), query)


@pytest.mark.parametrize("query, rows", [
    ("MATCH (n) OPTIONAL MATCH (n)-[:Brand]->(b) RETURN n.name, b.name ORDER BY n.name",
     [{"n.name": "", "b.name": None}, {"n.name": "Acme", "b.name": None}, {"n.name": "Phone", "b.name": "Acme"}]),
    ("MATCH (p:Product)-[r]->(x) RETURN type(r), startNode(r).name AS s, endNode(r) = x AS e ORDER BY type(r)",
     [{"type(r)": "Brand", "s": "Phone", "e": True}, {"type(r)": "Offers", "s": "Phone", "e": True}]),
    ("MATCH (p:Product)-[r:Brand]->(b) RETURN p, r, labels(b) AS l, id(b) AS i",
     [{"p": {"idx": 0, "kind": "Product", "name": "Phone"}, "r": {"type": "Brand", "start": 0, "end": 2},
       "l": ["Brand"], "i": 2}]),
    ("MATCH (p:Product), (b:Brand) RETURN p.name, b.name", [{"p.name": "Phone", "b.name": "Acme"}]),
    ("MATCH (b:Brand) MATCH (p)-[:Brand]->(b) MATCH (p)-[:Offers]->(o) RETURN b.name, o.price",
     [{"b.name": "Acme", "o.price": "199.00"}]),
    ("MATCH (x)-[*1..2]-(y:Offer) RETURN x.name ORDER BY x.name", [{"x.name": "Acme"}, {"x.name": "Phone"}]),
    ("MATCH (x)-[:Brand*0..1]->(y) WHERE x.name = 'Phone' RETURN y.name ORDER BY y.name",
     [{"y.name": "Acme"}, {"y.name": "Phone"}]),
    ("MATCH (p:Product) RETURN p {.name, .price, big: p.price + '!'} AS m",
     [{"m": {"name": "Phone", "price": "199.00", "big": "199.00!"}}]),
    ("MATCH (p:Product) RETURN keys(p) AS k, properties(p).url AS u",
     [{"k": ["name", "price", "url"], "u": "https://shop.example/products/phone"}]),
    ("MATCH (p)-->(x) WITH p, count(*) AS n, collect(x.name) AS names WHERE n > 1 RETURN p.name, n, size(names) AS s",
     [{"p.name": "Phone", "n": 2, "s": 2}]),
    # A condition used as a value is one (the first road, whose values are
    # properties and literals only, used to read it as null).
    ("MATCH (p:Product) WHERE (p.price > '100') = true RETURN p.name", [{"p.name": "Phone"}]),
    ("MATCH (p:Product) WHERE (p.rating > 4) IS NULL RETURN p.name", [{"p.name": "Phone"}]),
    ("MATCH (p) WITH p ORDER BY p.name DESC LIMIT 1 MATCH (p)-[:Offers]->(o) RETURN p.name, o.price",
     [{"p.name": "Phone", "o.price": "199.00"}]),
])
def test_patterns(tiny_graph, query, rows):
    assert vyr.query(str(tiny_graph), query) == rows


def test_unwind_of_a_list_parameter_joins_an_inline_map(tiny_graph):
    g = vyr.open(str(tiny_graph))
    rows = g.query("UNWIND $names AS n MATCH (p {name: n}) RETURN p.name", {"names": ["Acme", "Phone", "none"]})
    assert rows == [{"p.name": "Acme"}, {"p.name": "Phone"}]
