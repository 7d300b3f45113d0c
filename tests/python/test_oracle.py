"""The query dialect against Kuzu as an oracle (cypher_oracle.py): a fixed-seed
run of generated queries, and a table with one query per deliberate
difference and per fault the oracle has named (KNOWN_FAULTS). scripts/oracle.py
is the long run.

Kuzu is installed by scripts/kuzu_setup.sh (npm, cached). When that fails the
tests fail; VYR_ORACLE_OFFLINE=1 skips them instead, for a machine without
the npm registry.
"""
import glob
import os
import subprocess

import pytest

import cypher_oracle as co

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SEED = 30
GENERATED = 200  # of the common subset
EXTENDED = 300   # with the general forms


def kuzu_modules():
    if os.environ.get("VYR_KUZU_NODE_MODULES"):
        return os.environ["VYR_KUZU_NODE_MODULES"]
    proc = subprocess.run(["bash", os.path.join(ROOT, "scripts", "kuzu_setup.sh")], capture_output=True, text=True)
    if proc.returncode == 0:
        return proc.stdout.strip()
    message = "Kuzu could not be installed (scripts/kuzu_setup.sh):\n" + proc.stderr[-3000:]
    if os.environ.get("VYR_ORACLE_OFFLINE") == "1":
        pytest.skip(message)
    pytest.fail(message + "\nSet VYR_ORACLE_OFFLINE=1 to skip the oracle tests on a machine without npm.")


def q(ret, where=None, path=None, distinct=False, order=(), skip=None, limit=None):
    path = path or {"nodes": [["a", "Product", {}]], "steps": [], "labels": ["Product"]}
    return {"path": path, "where": where, "ret": ret, "distinct": distinct, "order": list(order),
            "skip": skip, "limit": limit}


OFFERS = {"nodes": [["a", "Offer", {}]], "steps": [], "labels": ["Offer"]}
NAME = [("prop", "a", "name")]

# One query that shows each deliberate difference alone.
DELIBERATE = {
    "case": q(NAME, where=("str", "CONTAINS", "a", "name", "kettle")),
    "regex": q(NAME, where=("regex", "a", "name", "Kettle")),
    "two_valued": q(NAME, where=("NOT", ("cmp", ">", "a", "rating", 4))),
    "price": q(NAME, where=("cmp", ">", "a", "price", 10), path=OFFERS),
    # Ziffer Eins, added last, is the only product that holds both.
    "ranking": q(NAME, where=("OR", ("cmp", "=", "a", "currency", "EUR"), ("cmp", "=", "a", "rating", 4.5)), limit=1),
}

# One query that showed each fault of KNOWN_FAULTS.
FAULTS = {
    "count_nulls": q([("agg", "count", "a", "rating")]),
    "text_min_max": q([("agg", "min", "a", "name")]),
    "big_int": q(NAME, where=("cmp", "=", "a", "price_cents", 9007199254740992)),
    "neg_zero": q([("prop", "a", "rating")], distinct=True),
    "negative_literal": q(NAME, where=("cmp", ">", "a", "price_cents", -5)),
    "int_float": q([("prop", "a", "weight")], distinct=True),
    "int_min_max": q([("agg", "max", "a", "price_cents")]),
    "big_sum": q([("agg", "sum", "a", "price_cents")], where=("cmp", ">", "a", "price_cents", 9000000000000000)),
    "cond_value": q(NAME, where=("ecmp", "=", ("cond", ("cmp", ">", "a", "price_cents", 100)), ("l", True))),
    "bool_min_max": q([("agg", "max", "a", "price_confident")]),
}


@pytest.fixture(scope="module")
def oracle(tmp_path_factory):
    modules = kuzu_modules()
    pages = []
    for f in sorted(glob.glob(os.path.join(ROOT, "examples", "pages", "*.html"))):
        with open(f, encoding="utf-8") as fh:
            pages.append(fh.read())
    path = co.build_graph(pages, str(tmp_path_factory.mktemp("oracle") / "graph.bin"))
    graph = co.Graph(path)
    # The common dialect as before, then as many queries again with every
    # extended form vyr accepts (a form turns on once its probes pass).
    forms = co.accepted_forms(graph)
    common, extended = co.Generator(graph, SEED), co.Generator(graph, SEED, forms)
    table = list(DELIBERATE.values()) + list(FAULTS.values())
    queries = table + [common.query() for _ in range(GENERATED)] + \
        ([extended.query() for _ in range(EXTENDED)] if forms else [])
    outcomes = co.compare_batch(graph, queries, modules)
    yield {"table": dict(zip(list(DELIBERATE) + list(FAULTS), outcomes)), "generated": outcomes[len(table):],
           "forms": forms}
    graph.close()


def test_extended_forms_are_generated(oracle):
    """The forms of issue 30's Cypher are compared once vyr accepts them;
    until then this reports which are left out."""
    missing = [f for f in co.EXTENDED_FORMS if f not in oracle["forms"]]
    if missing:
        pytest.skip("forms vyr does not accept yet, not generated: " + ", ".join(missing))


def test_each_fault_query_shows_its_fault(oracle):
    """A row that fails must fail by its own fault: otherwise the table or the
    fault's rendering drifted."""
    for name, o in oracle["table"].items():
        if name in FAULTS and o.status == "known":
            assert name in o.faults, (name, o.faults)


def describe(outcomes):
    return "\n".join("{}: {}".format(o.status, {k: v for k, v in o.detail.items() if k != "kuzu_relaxed"})
                     for o in outcomes[:5])


def test_generated_queries_differ_only_as_documented(oracle):
    outcomes = oracle["generated"]
    unexplained = [o for o in outcomes if o.status == "unexplained"]
    assert not unexplained, "{} of {} differ without a documented reason:\n{}".format(
        len(unexplained), len(outcomes), describe(unexplained))
    # A query Kuzu refuses tests nothing; many would mean the generator drifted.
    skipped = [o for o in outcomes if o.status == "skipped"]
    assert len(skipped) <= len(outcomes) // 50, describe(skipped)


@pytest.mark.parametrize("name", list(DELIBERATE))
def test_each_deliberate_difference_is_needed_and_enough(oracle, name):
    o = oracle["table"][name]
    assert o.status == "explained" and o.explained == [name], describe([o])


# Faults of KNOWN_FAULTS still open, each an expected failure until fixed
# (strict: a fix shows as XPASS, and its name leaves this set). The others
# are fixed; their rows keep them fixed.
OPEN_FAULTS = {"bool_min_max"}


@pytest.mark.parametrize("name", [
    pytest.param(name, marks=[pytest.mark.xfail(strict=True, reason="open fault ({}): {}".format(where, reason))]
                 if name in OPEN_FAULTS else [])
    for name, (reason, where) in co.KNOWN_FAULTS.items()])
def test_no_known_fault_remains(oracle, name):
    shown = oracle["table"][name]
    assert name not in shown.faults and shown.status != "unexplained", describe([shown])
    hits = [o for o in oracle["generated"] if name in o.faults]
    assert not hits, describe(hits)
