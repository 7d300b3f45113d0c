"""The general query road against the first one: every query of the first
dialect, run down both roads (VYR_QUERY_ROAD=general forces the general
one), gives the same rows in the same order, or both refuse it. The
queries are the oracle's generated ones (cypher_oracle.py), each also with
every literal as a parameter, plus a table of shapes the generator leaves
out."""
import glob
import math
import os

import pytest

import cypher_oracle as co

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
GENERATED = 1500


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    pages = []
    for f in sorted(glob.glob(os.path.join(ROOT, "examples", "pages", "*.html"))):
        with open(f, encoding="utf-8") as fh:
            pages.append(fh.read())
    path = co.build_graph(pages, str(tmp_path_factory.mktemp("roads") / "graph.bin"))
    g = co.Graph(path)
    yield g
    g.close()


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def both_roads(monkeypatch, graph, text, params):
    answers = []
    for road in (None, "general"):
        if road:
            monkeypatch.setenv("VYR_QUERY_ROAD", road)
        else:
            monkeypatch.delenv("VYR_QUERY_ROAD", raising=False)
        try:
            answers.append((graph.vyr.query(text, params) if params is not None else graph.vyr.query(text), None))
        except ValueError as e:
            answers.append((None, str(e)))
    monkeypatch.delenv("VYR_QUERY_ROAD", raising=False)
    return answers


def test_generated_queries_agree_on_both_roads(monkeypatch, graph):
    gen = co.Generator(graph, 11)
    compared, differ = 0, []
    for _ in range(GENERATED):
        q = gen.query()
        for with_params in (False, True):
            v = co.VyrText(with_params)
            try:
                text = v.render(q)
            except co.Unrenderable:
                continue
            (first, first_error), (general, general_error) = both_roads(
                monkeypatch, graph, text, v.params if with_params else None)
            if first_error is not None:
                if general_error is None and general:
                    differ.append((text, first_error, general))
                continue
            compared += 1
            if general_error is not None or not same(first, general):
                differ.append((text, first[:3], general_error or general[:3]))
    assert not differ, "{} of {} differ, first: {}".format(len(differ), compared, differ[:3])
    assert compared > GENERATED, compared


@pytest.mark.parametrize("text", [
    "MATCH (p:Product) RETURN p",
    "MATCH (p:Product) RETURN p.name AS n, p.currency ORDER BY p.currency DESC, n SKIP 2 LIMIT 4",
    "MATCH (p:Product)-[:Offers]->(o:Offer) RETURN p.name, count(*), min(o.price), max(o.price_cents) ORDER BY p.name",
    "MATCH (o:Offer)<-[:Offers]-(p:Product) RETURN DISTINCT p.currency, count(o) AS n ORDER BY n DESC",
    "MATCH (p:Product) WHERE p.name CONTAINS 'e' OR p.currency = 'EUR' OR p.rating_value > 4 RETURN p.name LIMIT 5",
    "MATCH (p:Product) WHERE NOT p.rating_value > 4.5 RETURN DISTINCT p.currency",
    "MATCH (p) RETURN p.kind, count(*), avg(p.price_cents), sum(p.price_cents)",
    "MATCH (p:Product) WHERE p.price_cents > 9999999999 RETURN count(p.name), min(p.name), sum(p.price_cents)",
    "MATCH (p:Product {currency: 'EUR'}) RETURN p.name SKIP 1",
    "MATCH (p:Product) WHERE p.name =~ '(?i)MÜHLE' RETURN p.name ORDER BY p.name DESC",
])
def test_shapes_agree_on_both_roads(monkeypatch, graph, text):
    (first, first_error), (general, general_error) = both_roads(monkeypatch, graph, text, None)
    assert first_error is None and general_error is None, (first_error, general_error)
    assert same(first, general), (first, general)
