"""Differential test of the query dialect against Kuzu, another engine of the
same Cypher.

One graph is built from pages (plus a few nodes holding edge values: integers
past 2^53, -0.0, negative numbers, letter case outside ASCII), read back
through vyr itself and loaded into an in-memory Kuzu database (kuzu_runner.js,
one Node.js process per batch). Generated queries of the common dialect run on
both; vyr runs each twice, once as written and once with every literal as a
$parameter.

A query's outcome is one of:
  equal        both sides give the same rows (in order where ORDER BY fixes it)
  explained    they differ, but Kuzu gives vyr's rows once the query is
               rendered with vyr's deliberate differences (DELIBERATE below)
  known        Kuzu gives vyr's rows once it is also rendered with one or two
               of vyr's open faults (KNOWN_FAULTS), or vyr refuses a negative
               literal
  unexplained  anything else, vyr refusing a query of the common dialect
               included; a query Kuzu refuses is counted apart ("skipped")

DELIBERATE is the one place each documented difference is encoded; README's
"Where vyr differs from Cypher" lists the same names with an example each.
Kuzu answers without SKIP/LIMIT, so that rows chosen among ties, or without
ORDER BY, can be judged against its whole answer (same_answer).
"""
import json
import math
import os
import random
import re
import subprocess
import tempfile
from collections import Counter

import graphfile

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "kuzu_runner.js")

# Kuzu keeps node and relationship tables in one namespace, so the
# relationships named like a label get another name there.
KUZU_REL = {"Brand": "HasBrand", "Review": "HasReview", "AggregateRating": "HasAggregateRating",
            "Category": "InCategory"}

# The deliberate differences, each a switch of the Kuzu rendering (or, for
# ranking, of the comparison):
#   case       string tests ignore letter case: a CONTAINS b as lower(a) CONTAINS lower(b)
#   regex      =~ finds the pattern anywhere in the text (RE2 search)
#   two_valued a comparison with a missing property is false, not null
#   price      `price` is text: Kuzu reads the text column price_text for it
#   ranking    a WHERE without ORDER BY ranks its matches: under SKIP/LIMIT
#              any rows of the whole answer are right
DELIBERATE = ("case", "regex", "two_valued", "price", "ranking")

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
# Keys Kuzu reserves or uses itself (the primary key, the text column of price).
KUZU_RESERVED = {"vyr_idx", "price_text", "_id", "_label", "id_"}  # and names ending in FORM
INT64_MAX = 2 ** 63 - 1


# ---------------------------------------------------------------- the graph

def edge_value_nodes():
    """Products and offers whose values sit where engines go wrong (integers
    past 2^53, -0.0, 2 and 2.0, negative numbers, letter case outside ASCII,
    regex characters, quotes), each offer joined to its product."""
    products = [
        ("big1", "Ziffer Eins", {"price_cents": 9007199254740993, "rating": 4.5, "currency": "EUR", "weight": 2,
                                 "sku": "Z-1", "price": "90071992547409.93"}),
        ("big2", "ziffer zwei", {"price_cents": 9007199254740992, "rating": -0.0, "currency": "EUR",
                                 "sku": "Z-2", "price": "90071992547409.92"}),
        ("neg", "Négatif Ökonom", {"price_cents": -5, "rating": 0.0, "currency": "USD", "sku": "N-1"}),
        ("umlaut", "ÄPFEL Straße", {"price_cents": 1999, "rating": 4.5, "currency": "CHF", "sku": "A-1", "weight": 2.0,
                                    "price": "19.99"}),
        ("dots", "a.b*c (x) [y]", {"price_cents": 1999, "currency": "GBP", "sku": "D-1", "price": "19.99"}),
        ("quote", "it's \"quoted\"", {"price_cents": 0, "rating": 5, "currency": "JPY", "sku": "Q-1"}),
    ]
    nodes = [("Product", pid, name, json.dumps(dict(props, name=name), ensure_ascii=False))
             for pid, name, props in products]
    offers = [(i, ("Offer", pid + "#offer", props["price"],
                   json.dumps({"price": props["price"], "priceCurrency": props["currency"]})))
              for i, (pid, _, props) in enumerate(products) if "price" in props]
    return nodes, offers


def build_graph(pages, path):
    """Builds a graph file from `pages` (see vyr.build_graph) with the edge
    value nodes appended; returns its path."""
    import vyr
    base = path + ".pages"
    vyr.build_graph(pages, base)
    nodes, edges = graphfile.read_graph(base)
    os.unlink(base)
    extra, offers = edge_value_nodes()
    first = len(nodes)
    nodes = list(nodes) + extra + [o for _, o in offers]
    edges = list(edges) + [(first + p, "Offers", first + len(extra) + i) for i, (p, _) in enumerate(offers)]
    graphfile.write_graph(path, nodes, edges)
    return path


def kuzu_type(values):
    kinds = {type(v) for v in values if v is not None}
    if kinds & {dict, list}:
        return None  # a list or map value: no column of Kuzu holds it beside scalars
    if not kinds:
        return "STRING"
    if kinds == {bool}:
        return "BOOLEAN"
    if kinds == {int} and all(-INT64_MAX - 1 <= v <= INT64_MAX for v in values if v is not None):
        return "INT64"
    if kinds <= {int, float}:
        return "DOUBLE"
    if kinds == {str}:
        return "STRING"
    return None  # mixed kinds (a text here, a number there): not comparable, left out


def wire(v, t):
    if v is None:
        return None
    if t == "INT64":
        return str(v)
    if t == "DOUBLE":
        return repr(float(v))
    return v


class Graph:
    """What both sides see: labels with typed keys, sample values per key, and
    the relationship triples that occur."""

    def __init__(self, path):
        import vyr
        self.path = path
        self.vyr = vyr.open(path)
        summary = self.vyr.summary()
        nodes, edges = graphfile.read_graph(path)
        raw = {}  # label -> key -> {idx: value}
        for label, _ in summary["nodes"].items():
            keys = [k for k in summary["properties"].get(label, {}) if IDENT.match(k)]
            keys = sorted(set(keys) | {"name", "kind"})
            items = ", ".join("n.`{}` AS c{}".format(k, i) for i, k in enumerate(keys))
            rows = self.vyr.query("MATCH (n:{}) RETURN n, {}".format(label, items))
            raw[label] = {k: {r["n"]["idx"]: r["c%d" % i] for r in rows} for i, k in enumerate(keys)}
        # One type per key over every label, since a pattern without a label
        # reads a key from nodes of any label. Kuzu folds the case of names.
        by_key = {}
        for label, keys in raw.items():
            for k, vals in keys.items():
                by_key.setdefault(k, []).extend(vals.values())
        folded = Counter(k.lower() for k in by_key)
        self.types = {}
        for k, vals in by_key.items():
            if folded[k.lower()] > 1 or k.lower() in KUZU_RESERVED or k.endswith(FORM):
                continue
            t = kuzu_type(vals)
            if k == "price":
                # Kept only where every price is text, as documented; a page may
                # give a JSON number, which stays a number.
                t = "DOUBLE" if t == "STRING" else None
            if t is not None:
                self.types[k] = t
        self.keys = {label: sorted(k for k in keys if k in self.types) for label, keys in raw.items()}
        self.samples = {label: {k: [v for v in raw[label][k].values() if v is not None] for k in ks}
                        for label, ks in self.keys.items()}
        self.rows = raw
        label_of = [n[0] for n in nodes]
        triples = Counter((label_of[s], rel, label_of[d]) for s, rel, d in edges)
        self.triples = sorted(triples)
        self.edges = edges
        self.label_of = label_of

    def kuzu_load_line(self):
        nodes = {}
        for label, keys in self.keys.items():
            cols = [("vyr_idx", "INT64")] + [(k, self.types[k]) for k in keys]
            if "price" in keys:
                cols.append(("price_text", "STRING"))
            # How vyr holds each number of a DOUBLE key: the known faults that
            # group by that (see KuzuText.render) read it.
            forms = [k for k in keys if self.types[k] == "DOUBLE" and k != "price"]
            cols += [(k + FORM, "STRING") for k in forms]
            idxs = sorted(next(iter(self.rows[label].values())).keys())
            rows = []
            for idx in idxs:
                row = [str(idx)] + [wire(price_number(self.rows[label][k].get(idx)) if k == "price"
                                         else self.rows[label][k].get(idx), self.types[k])
                                    for k in keys]
                if "price" in keys:
                    row.append(self.rows[label]["price"].get(idx))
                row += [number_form(self.rows[label][k].get(idx)) for k in forms]
                rows.append(row)
            nodes[label] = {"columns": cols, "rows": rows}
        rels = {}
        for s, rel, d in self.edges:
            r = rels.setdefault(KUZU_REL.get(rel, rel), {"pairs": [], "edges": []})
            pair = [self.label_of[s], self.label_of[d]]
            if pair not in r["pairs"]:
                r["pairs"].append(pair)
            r["edges"].append([self.label_of[s], s, self.label_of[d], d])
        return json.dumps({"nodes": nodes, "rels": rels}, ensure_ascii=False)

    def close(self):
        self.vyr.close()


FORM = "__form"


def number_form(v):
    """"int", "float" or "-0.0": what a number was before it became a DOUBLE."""
    if v is None:
        return None
    if isinstance(v, float) and v == 0 and math.copysign(1, v) < 0:
        return "-0.0"
    return "int" if isinstance(v, int) else "float"


def price_number(text):
    """The number a Cypher store would keep for a price text; None when the
    text is not one plain number."""
    if text is None or isinstance(text, (int, float)):
        return text
    try:
        return float(text) if re.match(r"^-?[0-9]+(\.[0-9]+)?$", text) else None
    except ValueError:
        return None


# ---------------------------------------------------------------- queries
# A query is a dict: "path" (nodes: [(var, label or None, inline {key: lit})],
# steps: [(rel, forward)] or [(rel, type list or None, forward, rel var, (min, max)
# hops or None)]), "where" (a tree of tuples), "ret" (items), "distinct",
# "order" ([(column index, desc)]), "skip", "limit", and for the extended forms
# "more" (further patterns), "optional", "with", "unwind" (a path of None: UNWIND
# alone). Items are ("node", var), ("prop", var, key), ("agg", fn, var or None,
# key or None), ("expr", e), ("aggx", fn, e), ("map", var, keys) or ("ref",
# name of a WITH item); expressions are tuples too (see VyrText.expr).

# Forms beyond the common dialect, each switched on by name (Generator's
# `forms`, scripts/oracle.py --forms; test_oracle.py turns on those vyr
# accepts). Each rewrites or extends a query of the common dialect:
#   expr            expressions in RETURN: arithmetic, + on texts, functions, simple CASE,
#                   list literals and indexing, comparisons, boolean logic and IS NULL as values,
#                   labels(); aggregates over expressions
#   case            CASE WHEN condition THEN value ELSE value END in RETURN
#   map             map projection a {.key, ...}
#   where_expr      WHERE comparisons and string tests over expressions, id(a) <> id(b)
#   relvar          a relationship variable, returned as type(r)
#   varlength       a hop of bounded variable length -[:T*1..3]-> (one type, two, or any)
#   multi           a second pattern joined on a shared variable, after a comma or in a MATCH of its own
#   optional        OPTIONAL MATCH of one more hop from a matched node, with or without its own WHERE
#   with            WITH: grouping and a WHERE on the count, a node passed on with ORDER BY/SKIP/LIMIT,
#                   DISTINCT, grouping by a node
#   collect         collect(x) (its list compared in any order)
#   count_distinct  count(DISTINCT x)
#   unwind          UNWIND of a list (inline or a $parameter): joined to the first node by an
#                   inline map, or alone with expressions and aggregates over its variable
EXTENDED_FORMS = ("expr", "case", "map", "where_expr", "relvar", "varlength", "multi", "optional", "with",
                  "collect", "count_distinct", "unwind")
# The order they apply in when a query takes several: the pattern first, the
# projection last.
FORM_ORDER = ("varlength", "multi", "relvar", "where_expr", "optional", "expr", "case", "map", "collect",
              "count_distinct", "unwind", "with")


# One or more queries per form that vyr must accept for the form to be
# generated where only accepted forms are (test_oracle.py, --forms accepted).
FORM_PROBES = {
    "expr": ["MATCH (a:Product) RETURN a.price_cents / 100 + 1, a.price_cents % 7, toLower(a.name) + 'x', "
             "toUpper(trim(a.name)), size(a.name), substring(a.name, 1, 2), substring(a.name, 1), "
             "replace(a.name, 'a', '_'), split(a.name, ' '), coalesce(a.name, 'n/a'), toInteger(2.5), "
             "toFloat(a.price_cents), toString(a.price_cents), round(2.5), abs(-1), [a.name, 'x'][0], "
             "size([1, 2]), a.name IS NULL, (a.price_cents > 1 AND NOT (a.name = 'x')), labels(a), "
             "CASE a.name WHEN 'x' THEN 'w1' ELSE 'other' END LIMIT 1",
             "MATCH (a:Product) RETURN a.name, sum(a.price_cents * 2), count(DISTINCT size(a.name)), "
             "collect(toLower(a.name)) LIMIT 1"],
    "case": ["MATCH (a:Product) RETURN CASE WHEN a.price_cents > 1 THEN 'yes' ELSE 'no' END, "
             "CASE WHEN a.name IS NULL THEN 'yes' END LIMIT 1"],
    "map": ["MATCH (a:Product) RETURN a {.name, .currency} LIMIT 1"],
    "where_expr": ["MATCH (a:Product)-[:Offers]->(b) WHERE size(a.name) > 1 AND id(a) <> id(b) "
                   "AND toLower(a.name) CONTAINS 'a' RETURN a.name LIMIT 1"],
    "relvar": ["MATCH (a:Product)-[r:Offers]->(b) RETURN type(r) LIMIT 1"],
    "varlength": ["MATCH (a:Product)-[:Review|Author*1..3]->(b) RETURN b.name LIMIT 1",
                  "MATCH (a:Person)<-[*1..2]-(b) RETURN b.name LIMIT 1"],
    "multi": ["MATCH (a:Product)-[:Offers]->(b), (a)-[:Brand]->(c) MATCH (a)-[:Review]->(d) RETURN a.name LIMIT 1",
              "MATCH (a:Product) MATCH (a)-[:Offers]-(b) RETURN b.name LIMIT 1"],
    "optional": ["MATCH (a:Product) OPTIONAL MATCH (a)-[:Brand]->(o:Brand) WHERE o.name IS NOT NULL "
                 "RETURN a.name, o.name LIMIT 1",
                 "MATCH (a:Product) OPTIONAL MATCH (a)-[:Brand]->(o:Brand) RETURN a.name, count(o.name) LIMIT 1"],
    "with": ["MATCH (a:Product) WITH a, a.name AS k0 ORDER BY k0 DESC SKIP 1 LIMIT 2 WHERE k0 IS NOT NULL "
             "RETURN k0, a.currency",
             "MATCH (a:Product) WITH DISTINCT a.name AS k0 RETURN count(k0)",
             "MATCH (a:Product) WITH a.name AS k0, count(*) AS n WHERE n >= 1 RETURN k0, n",
             "MATCH (a:Product)-[:Offers]->(b) WITH a, count(*) AS n WHERE n > 0 RETURN a.name, n",
             "UNWIND [1, 2] AS u WITH u WHERE u > 1 RETURN u",
             "MATCH (a:Product) WITH a, a.name AS k0 WHERE k0 IS NOT NULL MATCH (a)-[:Offers]->(z:Offer) "
             "RETURN k0, z.price"],
    "collect": ["MATCH (a:Product) RETURN a.currency, collect(a.name), collect(a)"],
    "count_distinct": ["MATCH (a:Product) RETURN count(DISTINCT a.name)"],
    "unwind": ["UNWIND [1, 2, null] AS u RETURN u, u * 2, sum(u), collect(u)",
               ("UNWIND $l AS u MATCH (a:Product {name: u}) RETURN a.name", {"l": ["x"]})],
}


def accepted_forms(graph):
    """The forms of EXTENDED_FORMS whose every probe vyr answers."""
    out = []
    for form in EXTENDED_FORMS:
        try:
            for probe in FORM_PROBES[form]:
                text, params = probe if isinstance(probe, tuple) else (probe, None)
                graph.vyr.query(text, params) if params else graph.vyr.query(text)
        except ValueError:
            continue
        out.append(form)
    return out


class Var:
    """A variable where a literal may stand (the UNWIND variable)."""

    def __init__(self, name):
        self.name = name


class Generator:
    def __init__(self, graph, seed, forms=()):
        self.g = graph
        self.rng = random.Random(seed)
        self.labels = [l for l in graph.keys if graph.keys[l]]
        unknown = set(forms) - set(EXTENDED_FORMS)
        if unknown:
            raise ValueError("unknown forms: " + ", ".join(sorted(unknown)))
        self.forms = list(forms)

    def query(self):
        r = self.rng
        if "unwind" in self.forms and r.random() < 0.04:
            return self.unwind_alone()
        q = self.common()
        if self.forms and r.random() < 0.6:
            picked = set(r.sample(self.forms, min(len(self.forms), r.choice([1, 1, 2, 3]))))
            for form in FORM_ORDER:
                if form in picked:
                    getattr(self, "add_" + form)(q)
        return q

    def common(self):
        r = self.rng
        path = self.path()
        q = {"path": path, "where": None, "distinct": False, "order": [], "skip": None, "limit": None}
        if r.random() < 0.75:
            q["where"] = self.where(path, depth=r.choice([0, 1, 1, 2, 2, 3]))
        if r.random() < 0.35:
            q["ret"] = self.aggregates(path)
        else:
            q["ret"] = self.projection(path)
            q["distinct"] = r.random() < 0.3
        columns = [i for i, it in enumerate(q["ret"]) if it[0] != "node"]
        if columns and r.random() < 0.6:
            picked = r.sample(columns, r.randint(1, min(2, len(columns))))
            q["order"] = [(i, r.random() < 0.4) for i in picked]
        if r.random() < 0.25:
            q["skip"] = r.randint(0, 5)
        if r.random() < 0.45:
            q["limit"] = r.choice([0, 1, 2, 3, 5, 10, 50])
        return q

    def path(self):
        r = self.rng
        hops = r.choice([0, 0, 1, 1, 1, 2, 2])
        triples = self.g.triples
        if hops == 0 or not triples:
            label = r.choice(self.labels) if r.random() < 0.9 else None
            return {"nodes": [["a", label, {}]], "steps": [], "labels": [label or r.choice(self.labels)]}
        a, rel, b = r.choice(triples)
        labels, steps = [a, b], [(rel, True)]
        if hops == 2:
            nxt = [t for t in triples if t[0] == b] + [t for t in triples if t[2] == b and t != (a, rel, b)]
            if nxt:
                t = r.choice(nxt)
                if t[0] == b:
                    labels.append(t[2])
                    steps.append((t[1], True))
                else:
                    labels.append(t[0])
                    steps.append((t[1], False))
        if r.random() < 0.5:  # the same path written from its other end
            labels.reverse()
            steps = [(rel, not fwd) for rel, fwd in reversed(steps)]
        nodes = []
        for i, label in enumerate(labels):
            shown = label if (i == 0 or r.random() < 0.6) else None
            nodes.append(["abc"[i], shown, {}])
        if r.random() < 0.2:
            i = r.randrange(len(nodes))
            key = self.key(labels[i])
            if key:
                value = self.literal(labels[i], key, exact=True)
                if value is not None:
                    nodes[i][2] = {key: value}
        return {"nodes": nodes, "steps": steps, "labels": labels}

    def key(self, label, numeric=False, text=False):
        keys = self.g.keys.get(label, [])
        if numeric:
            keys = [k for k in keys if self.g.types[k] in ("INT64", "DOUBLE")]
        if text:
            keys = [k for k in keys if self.g.types[k] == "STRING"]
        # Keys most nodes of the label hold come up more often.
        weighted = [k for k in keys for _ in range(1 + 3 * (len(self.g.samples[label][k]) > 3))]
        return self.rng.choice(weighted) if weighted else None

    def literal(self, label, key, exact=False):
        r = self.rng
        t = self.g.types[key]
        pool = self.g.samples[label].get(key, [])
        if key == "price":
            pool = [price_number(v) for v in pool if price_number(v) is not None]
        if pool and (exact or r.random() < 0.75):
            v = r.choice(pool)
        elif t == "STRING":
            v = r.choice(["", "a", "Kettle", "zz", "EUR", "é"])
        elif t == "BOOLEAN":
            v = r.random() < 0.5
        else:
            v = r.choice([0, 1, -1, 5, 100, 1999, 2.5, -0.0, 9007199254740992])
        if t == "DOUBLE" and isinstance(v, int) and r.random() < 0.3:
            v = float(v)
        if t == "INT64" and not exact and r.random() < 0.2:
            v = v + r.choice([-1, 1])
        return v

    def prop(self, path):
        i = self.rng.randrange(len(path["nodes"]))
        return path["nodes"][i][0], path["labels"][i]

    def where(self, path, depth):
        r = self.rng
        if depth == 0 or r.random() < 0.3:
            return self.atom(path)
        op = r.choice(["AND", "OR", "AND", "OR", "NOT"])
        if op == "NOT":
            return ("NOT", self.where(path, depth - 1))
        return (op, self.where(path, depth - 1), self.where(path, depth - 1))

    def atom(self, path):
        r = self.rng
        var, label = self.prop(path)
        kind = r.choice(["cmp", "cmp", "cmp", "in", "str", "str", "regex", "null"])
        if kind in ("str", "regex"):
            key = self.key(label, text=True)
            if key is None:
                kind = "cmp"
            else:
                pool = self.g.samples[label].get(key) or ["x"]
                text = r.choice(pool)
                a = r.randrange(len(text) + 1)
                sub = text[a:a + r.randint(0, 6)]
                if r.random() < 0.3:
                    sub = sub.upper() if r.random() < 0.5 else sub.lower()
                if kind == "str":
                    return ("str", r.choice(["STARTS WITH", "ENDS WITH", "CONTAINS"]), var, key, sub)
                pattern = re.escape(sub) if r.random() < 0.7 else "^" + re.escape(text[:3])
                if r.random() < 0.2:
                    pattern = "(?i)" + pattern
                return ("regex", var, key, pattern)
        key = self.key(label)
        if key is None:
            return ("null", var, "name", False)
        if kind == "null":
            return ("null", var, key, r.random() < 0.5)
        if kind == "in":
            return ("in", var, key, [self.literal(label, key) for _ in range(r.randint(0, 4))])
        if self.g.types[key] == "BOOLEAN":
            return ("cmp", r.choice(["=", "<>"]), var, key, self.literal(label, key))
        return ("cmp", r.choice(["=", "<>", "<", "<=", ">", ">="]), var, key, self.literal(label, key))

    # -------------------------------------------------------- extended forms

    def scope(self, q, optional=True):
        """(var, label) of every node variable the query binds."""
        out = [(n[0], l) for n, l in zip(q["path"]["nodes"], q["path"]["labels"])]
        for _, p in q.get("more") or ():
            out += [(n[0], l) for n, l in zip(p["nodes"], p["labels"]) if n[0] not in dict(out)]
        if optional:
            out += [(o[3], o[4]) for o in q.get("optional") or ()]
        return out

    def pick(self, q, optional=True):
        return self.rng.choice(self.scope(q, optional))

    def hops_from(self, label):
        return [(rel, True, b) for a, rel, b in self.g.triples if a == label] + \
               [(rel, False, a) for a, rel, b in self.g.triples if b == label]

    def has_agg(self, q):
        return any(it[0] in ("agg", "aggx") for it in q["ret"])

    def add_expr(self, q):
        r = self.rng
        var, label = self.pick(q)
        if self.has_agg(q) and r.random() < 0.5:
            fn = r.choice(["count", "sum", "min", "max", "avg", "collect", "count_distinct"])
            e = self.expression(var, label, numeric=fn in ("sum", "avg"))
            if KuzuText.expr_type_of(self.g, e) in ("INT64", "DOUBLE", "STRING") and e[0] != "l":
                q["ret"].append(("aggx", fn, e))
            return
        q["ret"].append(("expr", self.expression(var, label)))

    def expression(self, var, label, numeric=False):
        r = self.rng
        num, text = self.key(label, numeric=True), self.key(label, text=True)
        if num == "price":  # text in vyr: no arithmetic on it
            num = None
        choices = (["arith"] * 3 if num else []) + (["text"] * 3 if text and not numeric else [])
        if not numeric:
            choices += ["scase", "list", "value", "labels"] if num or text else []
        if not choices:
            return ("l", 1)
        kind = r.choice(choices)
        if kind == "arith":
            t = self.g.types[num]
            op = r.choice(["+", "-", "*", "/", "%"] if t == "INT64" else ["+", "-", "*", "/"])
            rhs = r.choice([1, 2, 3, 7, 100]) if op in ("/", "%") or r.random() < 0.5 else r.choice([2.5, 0.5, 100.0])
            if t == "DOUBLE" and op in ("/", "%"):
                # Kuzu holds 5 as 5.0 in a DOUBLE column where vyr keeps the
                # integer: an integer divisor would divide them differently.
                rhs = float(rhs)
            e = ("bin", op, ("p", var, num), ("l", rhs))
            if r.random() < 0.3:
                e = ("bin", r.choice(["+", "-", "*"]), e, ("p", var, num))
            wrap = r.random()
            if wrap < 0.15:
                e = ("fn", "abs", [e])
            elif wrap < 0.25:
                e = ("fn", "toInteger", [e])
            elif wrap < 0.35:
                e = ("fn", "toFloat", [e])
            elif wrap < 0.45:
                e = ("fn", "round", [e])
            elif wrap < 0.55:
                e = ("fn", "coalesce", [("p", var, num), ("l", 0)])
            elif wrap < 0.6 and t == "INT64":
                e = ("fn", "toString", [("p", var, num)])
            return e
        arg = ("p", var, text)
        if kind == "text":
            fn = r.choice(["toLower", "toUpper", "trim", "size", "substring", "substring2", "concat", "coalesce",
                           "replace", "split", "toString", "nested"])
            if fn == "substring":
                return ("fn", "substring", [arg, ("l", r.randint(0, 3)), ("l", r.randint(0, 5))])
            if fn == "substring2":
                return ("fn", "substring", [arg, ("l", r.randint(0, 4))])
            if fn == "concat":
                return ("bin", "+", arg, ("l", r.choice(["-", " x", ""])))
            if fn == "coalesce":
                return ("fn", "coalesce", [arg, ("l", "n/a")])
            if fn == "replace":
                return ("fn", "replace", [arg, ("l", r.choice(["a", "e", "o", "E", "1"])),
                                          ("l", r.choice(["", "_", "xy"]))])
            if fn == "split":
                return ("fn", "split", [arg, ("l", r.choice([" ", "-", ",", "e"]))])
            if fn == "nested":
                return ("fn", "toUpper", [("fn", "substring", [("fn", "trim", [arg]), ("l", 0), ("l", 3)])])
            return ("fn", fn, [arg])
        if kind == "scase":
            key = r.choice([k for k in (num, text) if k])
            whens = [(("l", self.literal(label, key, exact=True)), ("l", w)) for w in ["w1", "w2"][:r.randint(1, 2)]]
            return ("scase", ("p", var, key), whens, ("l", "other") if r.random() < 0.7 else None)
        if kind == "list":
            key = r.choice([k for k in (num, text) if k])
            items = [("p", var, key), ("l", self.literal(label, key, exact=True))]
            if r.random() < 0.3:
                return ("fn", "size", [("list", items)])
            return ("index", ("list", items), r.randrange(len(items)))
        if kind == "labels":
            return ("fn", "labels", [("v", var)])
        v = r.random()
        if v < 0.35:
            key = r.choice([k for k in (num, text) if k])
            return ("isnull", ("p", var, key), r.random() < 0.5)
        path = {"nodes": [[var, label, {}]], "labels": [label]}
        if v < 0.7:
            return ("cond", self.atom(path))
        return ("cond", (r.choice(["AND", "OR"]), self.atom(path), ("NOT", self.atom(path))))

    def add_case(self, q):
        var, label = self.pick(q)
        path = {"nodes": [[var, label, {}]], "labels": [label]}
        els = ("l", "no") if self.rng.random() < 0.8 else None
        q["ret"].append(("expr", ("case", self.atom(path), ("l", "yes"), els)))

    def add_map(self, q):
        r = self.rng
        var, label = self.pick(q, optional=False)
        keys = [k for k in self.g.keys.get(label, []) if self.g.types[k] != "INT64"]
        if keys:
            q["ret"].append(("map", var, sorted(set(r.sample(keys, min(len(keys), r.randint(1, 3)))))))

    def add_where_expr(self, q):
        r = self.rng
        var, label = self.pick(q, optional=False)
        c = None
        if r.random() < 0.15:
            others = [v for v, _ in self.scope(q, False) if v != var]
            if others:
                c = ("ecmp", r.choice(["=", "<>"]), ("fn", "id", [("v", var)]), ("fn", "id", [("v", r.choice(others))]))
        if c is None:
            e = self.expression(var, label)
            num = self.key(label, numeric=True)
            text = self.key(label, text=True)
            t = KuzuText.expr_type_of(self.g, e)
            if t in ("INT64", "DOUBLE") and num:
                bound = self.literal(label, num)
                if isinstance(bound, bool):
                    bound = 1
                c = ("ecmp", r.choice(["=", "<>", "<", "<=", ">", ">="]), e, ("l", bound))
            elif t == "STRING" and text:
                pool = self.g.samples[label].get(text) or ["x"]
                s = r.choice(pool)
                s = s[r.randrange(len(s) + 1):][:4]
                if r.random() < 0.5:
                    c = ("estr", r.choice(["STARTS WITH", "ENDS WITH", "CONTAINS"]), e, s)
                else:
                    c = ("ecmp", r.choice(["=", "<>", "<", ">="]), e, ("l", s))
            elif t == "BOOLEAN":
                c = ("ecmp", "=", e, ("l", r.random() < 0.5))
        if c is None:
            return
        q["where"] = c if q["where"] is None or r.random() < 0.3 else (r.choice(["AND", "OR"]), q["where"], c)

    def add_relvar(self, q):
        steps = q["path"]["steps"]
        plain = [i for i, s in enumerate(steps) if len(s) == 2]
        if not plain:
            return
        i = self.rng.choice(plain)
        steps[i] = (steps[i][0], steps[i][1], "r%d" % i, None)
        item = ("expr", ("fn", "type", [("v", "r%d" % i)]))
        if self.has_agg(q):
            q["ret"].insert(0, item)
            q["order"] = [(j + 1, d) for j, d in q["order"]]
        else:
            q["ret"].append(item)

    def add_varlength(self, q):
        r = self.rng
        path = q["path"]
        if len(path["steps"]) != 1 or q.get("more"):
            return
        first = path["labels"][0] if path["steps"][0][1] else path["labels"][1]
        outs = [t for t in self.g.triples if t[0] == first]
        if not outs:
            return
        a, rel, b = r.choice(outs)
        nexts = [t for t in self.g.triples if t[0] == b]
        lo = r.choice([1, 1, 1, 2])
        hi = r.randint(max(lo, 1), 3)
        end = b
        if nexts and r.random() < 0.5:
            t = r.choice(nexts)
            rels, end = ([rel, t[1]] if r.random() < 0.6 else None), t[2]
        else:
            rels = [rel]
        shown = end if r.random() < 0.5 else None
        nodes = [["a", a, {}], ["b", shown, {}]]
        labels = [a, end]
        fwd = True
        if r.random() < 0.4:
            nodes = [["a", shown or (end if r.random() < 0.5 else None), {}], ["b", a, {}]]
            labels = [end, a]
            fwd = False
        if nodes[0][1] is None and labels[0] is not None and r.random() < 0.5:
            nodes[0][1] = labels[0]
        q["path"] = {"nodes": nodes, "steps": [(rels, fwd, None, (lo, hi))], "labels": labels}
        # Items and conditions name a and b only; their keys are re-read from the labels.
        q["ret"] = self.aggregates(q["path"]) if self.has_agg(q) else self.projection(q["path"])
        q["where"] = self.where(q["path"], 1) if q["where"] is not None else None
        columns = [i for i, it in enumerate(q["ret"]) if it[0] != "node"]
        q["order"] = [(i, d) for i, d in q["order"] if i in columns]

    def add_multi(self, q):
        r = self.rng
        var, label = self.pick(q, optional=False)
        used = set()
        for p in [q["path"]] + [p for _, p in q.get("more") or ()]:
            for s in p["steps"]:
                used |= set(s[0] if isinstance(s[0], list) else [s[0]] if s[0] else [t[1] for t in self.g.triples])
        hops = self.hops_from(label)
        if not hops:
            return
        kind = r.choice(["comma", "match"])
        if kind == "comma":
            # Within one MATCH no relationship is matched twice; another type
            # keeps that rule out of play (Kuzu does not apply it).
            fresh = [h for h in hops if h[0] not in used]
            if fresh:
                hops = fresh
            else:
                kind = "match"
        rel, fwd, other = r.choice(hops)
        taken = {v for v, _ in self.scope(q)}
        new = next(v for v in "defghijk" if v not in taken)
        p = {"nodes": [[var, None, {}], [new, other if r.random() < 0.7 else None, {}]], "steps": [(rel, fwd)],
             "labels": [label, other]}
        if r.random() < 0.4:
            p = {"nodes": p["nodes"][::-1], "steps": [(rel, not fwd)], "labels": p["labels"][::-1]}
        if kind == "match" and r.random() < 0.25:
            p["steps"] = [(rel, None)]  # either direction
        q.setdefault("more", []).append((kind, p))
        key = self.key(other)
        if key and r.random() < 0.5:
            if self.has_agg(q):
                q["ret"].insert(0, ("prop", new, key))
                q["order"] = [(j + 1, d) for j, d in q["order"]]
            else:
                q["ret"].append(("prop", new, key))
        if r.random() < 0.4:
            c = self.atom({"nodes": [[new, other, {}]], "labels": [other]})
            q["where"] = c if q["where"] is None else ("AND", q["where"], c)

    def add_optional(self, q):
        r = self.rng
        var, label = self.pick(q, optional=False)
        hops = self.hops_from(label)
        if not hops:
            return
        rel, fwd, other = r.choice(hops)
        cond = self.atom({"nodes": [["o", other, {}]], "labels": [other]}) if r.random() < 0.35 else None
        q["optional"] = [(var, rel, fwd, "o", other, cond)]
        key = self.key(other)
        if not key:
            return
        if not self.has_agg(q):
            q["ret"].append(("prop", "o", key))
        else:
            q["ret"].append(("agg", r.choice(["count", "count", "collect", "max", "count_distinct"]), "o", key))

    def add_with(self, q):
        r = self.rng
        var, label = self.pick(q)
        key = self.key(label)
        if key is None:
            return
        kind = r.choice(["group", "group", "pass", "distinct", "node", "chain"])
        w = {"distinct": False, "where": None, "order": [], "skip": None, "limit": None}
        if kind == "group":
            agg = r.choice([("agg", "count", None, None), ("agg", "count", var, key),
                            ("agg", "count_distinct", var, key)])
            w["items"] = [("k0", ("prop", var, key)), ("n", agg)]
            w["where"] = ("ecmp", ">=", ("v", "n"), ("l", r.choice([1, 2, 3])))
            ret = [("ref", "k0"), ("ref", "n")]
        elif kind == "node":
            agg = r.choice([("agg", "count", None, None), ("agg", "count", var, key)])
            w["items"] = [(var, ("node", var)), ("n", agg)]
            w["where"] = ("ecmp", r.choice([">=", ">"]), ("v", "n"), ("l", r.choice([0, 1, 2])))
            name = self.key(label)
            ret = [("prop", var, name), ("ref", "n")]
        elif kind == "distinct":
            w["distinct"] = True
            w["items"] = [("k0", ("prop", var, key))]
            if r.random() < 0.5:
                w["where"] = ("isnull", ("v", "k0"), True)
            ret = [("ref", "k0")] if r.random() < 0.7 else [("aggx", "count", ("v", "k0"))]
        elif kind == "chain":
            hops = self.hops_from(label)
            if not hops or any(o[3] == var for o in q.get("optional") or ()):
                return
            rel, fwd, other = r.choice(hops)
            w["items"] = [(var, ("node", var)), ("k0", ("prop", var, key))]
            if r.random() < 0.5:
                w["where"] = ("isnull", ("v", "k0"), True)
            w["then"] = {"nodes": [[var, None, {}], ["z", other, {}]], "steps": [(rel, fwd)], "labels": [label, other]}
            zkey = self.key(other)
            ret = [("ref", "k0")] + ([("prop", "z", zkey)] if zkey else [])
            if r.random() < 0.3:
                ret = [("ref", "k0"), ("agg", "count", None, None)]
        else:
            w["items"] = [(var, ("node", var)), ("k0", ("prop", var, key))]
            if r.random() < 0.6:
                w["order"] = [(1, r.random() < 0.5)]
                if r.random() < 0.4:
                    w["skip"] = r.randint(0, 3)
                w["limit"] = r.choice([1, 2, 5, 20])
            if r.random() < 0.5:
                w["where"] = ("isnull", ("v", "k0"), True)
            if w["limit"] is not None:
                # Rows chosen among ties differ in everything but the sort key.
                ret = [("ref", "k0")] if r.random() < 0.6 else [("aggx", "count", ("v", "k0"))]
            else:
                other = self.key(label)
                ret = [("ref", "k0"), ("prop", var, other)] if other else [("ref", "k0")]
        q["with"] = w
        q["ret"] = ret
        q["distinct"] = r.random() < 0.2 and not any(it[0] == "aggx" for it in ret)
        columns = list(range(len(ret)))
        q["order"] = [(i, r.random() < 0.4) for i in r.sample(columns, r.randint(1, len(columns)))] \
            if r.random() < 0.6 else []

    def add_collect(self, q):
        r = self.rng
        var, label = self.pick(q)
        key = self.key(label)
        if key:
            arg = ("agg", "collect", var, key) if r.random() < 0.85 else ("agg", "collect", var, None)
            q["ret"] = [it for it in q["ret"] if it[0] == "prop"][:1] + [arg]
            q["order"] = [(0, d) for i, d in q["order"][:1]] if q["ret"][0][0] == "prop" else []
            q["distinct"] = False

    def add_count_distinct(self, q):
        var, label = self.pick(q)
        key = self.key(label)
        if key:
            q["ret"] = [it for it in q["ret"] if it[0] == "prop"][:1] + [("agg", "count_distinct", var, key)]
            q["order"] = []
            q["distinct"] = False

    def add_unwind(self, q):
        node = q["path"]["nodes"][0]
        key = self.key(q["path"]["labels"][0])
        if key:
            # Kuzu types an empty list as numbers, which a boolean key cannot meet.
            least = 1 if self.g.types[key] == "BOOLEAN" else 0
            q["unwind"] = [self.literal(q["path"]["labels"][0], key) for _ in range(self.rng.randint(least, 3))]
            node[2] = {key: Var("u")}

    def unwind_alone(self):
        """UNWIND of a list of numbers (nulls among them) with expressions and
        aggregates over its variable."""
        r = self.rng
        values = [r.choice([0, 1, 2, 3, -4, 7, 100, None, 2]) for _ in range(r.randint(0, 6))]
        if r.random() < 0.3:
            values = [r.choice([0.5, 2.0, -1.5, None]) for _ in range(r.randint(0, 4))]
        u = ("v", "u")
        q = {"path": None, "unwind": values, "where": None, "distinct": False, "order": [], "skip": None,
             "limit": None}
        if "with" in self.forms and r.random() < 0.3:
            q["where"] = ("ecmp", r.choice([">", "<>", "<="]), u, ("l", r.choice([0, 1, 2])))
        if r.random() < 0.4:
            fns = ["count", "sum", "min", "max", "avg"] + [f for f in ("collect", "count_distinct") if f in self.forms]
            q["ret"] = [("aggx", fn, u) for fn in r.sample(fns, r.randint(1, 3))]
        else:
            q["ret"] = [("expr", u)] + [("expr", ("bin", r.choice(["+", "*", "-"]), u, ("l", r.choice([1, 2, 10]))))
                                        for _ in range(r.randint(0, 1))]
            q["distinct"] = r.random() < 0.3
            if r.random() < 0.6:
                q["order"] = [(0, r.random() < 0.5)]
            if r.random() < 0.4:
                q["limit"] = r.choice([0, 1, 2, 3])
        return q

    def projection(self, path):
        r = self.rng
        items = []
        for _ in range(r.randint(1, 3)):
            var, label = self.prop(path)
            key = self.key(label)
            if key is None or r.random() < 0.12:
                items.append(("node", var))
            else:
                items.append(("prop", var, key))
        return items

    def aggregates(self, path):
        r = self.rng
        items = []
        for _ in range(r.choice([0, 0, 1, 1, 2])):
            var, label = self.prop(path)
            key = self.key(label)
            if key:
                items.append(("prop", var, key))
        for _ in range(r.randint(1, 2)):
            fn = r.choice(["count*", "count", "sum", "avg", "min", "max"])
            if fn == "count*":
                items.append(("agg", "count", None, None))
                continue
            var, label = self.prop(path)
            key = self.key(label, numeric=fn in ("sum", "avg"))
            if key is None or (fn in ("min", "max") and self.g.types[key] == "BOOLEAN"):
                items.append(("agg", "count", None, None))
            else:
                items.append(("agg", fn, var, key))
        if self.forms:
            # Kuzu 0.11.3 miscounts the same aggregate twice in one RETURN
            # beside others (count(*), count(*), count(DISTINCT x) gives 0).
            items = [it for i, it in enumerate(items) if it not in items[:i]]
        return items


# ---------------------------------------------------------------- rendering

def vyr_string(s):
    """A string literal as vyr reads it (no escapes: the other quote when the
    text holds one), or None when the text holds both quotes."""
    if "'" not in s:
        return "'" + s + "'"
    if '"' not in s:
        return '"' + s + '"'
    return None


def kuzu_string(s):
    return "'" + s.replace("\\", "\\\\").replace("'", "\\'") + "'"


def number_text(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    text = repr(float(v))
    if "e" in text or "inf" in text or "nan" in text:
        text = "{:.17f}".format(v).rstrip("0")
        text = text + "0" if text.endswith(".") else text
    return text


class Unrenderable(Exception):
    pass


class VyrText:
    """Renders a query for vyr, with literals inline or as $parameters."""

    def __init__(self, params):
        self.params = {} if params else None
        self.values = 0  # > 0 while a condition is rendered as a value

    def lit(self, v):
        if isinstance(v, Var):
            return v.name
        if self.params is not None:
            name = "p%d" % len(self.params)
            self.params[name] = v
            return "$" + name
        if v is None:
            return "null"
        if isinstance(v, list):
            return "[" + ", ".join(self.lit(x) for x in v) + "]"
        if isinstance(v, str):
            s = vyr_string(v)
            if s is None:
                raise Unrenderable("text holds both quotes")
            return s
        return number_text(v)

    def render(self, q):
        self.q = q
        out = []
        if q.get("unwind") is not None:
            out.append("UNWIND {} AS u".format(self.lit(q["unwind"])))
        if q["path"] is None:
            if q["where"] is not None:
                out.append("WITH u WHERE " + self.cond(q["where"]))
        else:
            out.append(self.matches(q))
            if q["where"] is not None:
                out.append("WHERE " + self.cond(q["where"]))
        out += self.tail(q)
        out.append("RETURN " + ("DISTINCT " if q["distinct"] else "") +
                   ", ".join("{} AS c{}".format(self.item(it), i) for i, it in enumerate(q["ret"])))
        if q["order"]:
            out.append("ORDER BY " + ", ".join("c{}{}".format(i, " DESC" if d else "") for i, d in q["order"]))
        if q["skip"] is not None:
            out.append("SKIP " + self.lit(q["skip"]))
        if q["limit"] is not None:
            out.append("LIMIT " + self.lit(q["limit"]))
        return " ".join(out)

    def matches(self, q):
        text = "MATCH " + self.path(q["path"])
        for kind, p in q.get("more") or ():
            text += (", " if kind == "comma" else " MATCH ") + self.path(p)
        return text

    def node(self, var, label, props):
        inner = var + (":" + label if label else "")
        if props:
            inner += " {" + ", ".join("{}: {}".format(k, self.lit(v)) for k, v in props.items()) + "}"
        return "(" + inner + ")"

    def rel(self, rel):
        return rel

    def step(self, step):
        rels, fwd = step[0], step[1]
        rvar, hops = (step[2], step[3]) if len(step) > 2 else (None, None)
        if rels is None:
            types = ""
        elif isinstance(rels, list):
            types = ":" + "|".join(self.rel(x) for x in rels)
        else:
            types = ":" + self.rel(rels)
        inner = (rvar or "") + types + ("*{}..{}".format(*hops) if hops else "")
        if fwd is None:
            return "-[{}]-".format(inner)
        return ("-[{}]->" if fwd else "<-[{}]-").format(inner)

    def tail(self, q):
        """OPTIONAL MATCH and WITH, between WHERE and RETURN."""
        out = []
        for var, rel, fwd, new, label, *cond in q.get("optional") or ():
            out.append("OPTIONAL MATCH ({}){}({}:{})".format(var, self.step((rel, fwd)), new, label))
            if cond and cond[0] is not None:
                out.append("WHERE " + self.cond(cond[0]))
        w = q.get("with")
        if w:
            items = []
            for alias, it in w["items"]:
                items.append(alias if it[0] == "node" else "{} AS {}".format(self.item(it), alias))
            text = "WITH " + ("DISTINCT " if w["distinct"] else "") + ", ".join(items)
            if w["order"]:
                text += " ORDER BY " + ", ".join(w["items"][i][0] + (" DESC" if d else "") for i, d in w["order"])
            if w["skip"] is not None:
                text += " SKIP " + self.lit(w["skip"])
            if w["limit"] is not None:
                text += " LIMIT " + self.lit(w["limit"])
            if w["where"] is not None:
                text += " WHERE " + self.cond(w["where"])
            out.append(text)
            if w.get("then"):
                out.append("MATCH " + self.path(w["then"]))
        return out

    FUNCTIONS = {}  # Cypher's name -> this side's name

    def expr(self, e):
        kind = e[0]
        if kind == "p":
            return self.prop(e[1], e[2])
        if kind == "l":
            return self.lit(e[1])
        if kind == "v":
            return e[1]
        if kind == "bin":
            return self.binary(e)
        if kind == "case":
            return "CASE WHEN {} THEN {}{} END".format(self.cond(e[1]), self.expr(e[2]),
                                                      "" if e[3] is None else " ELSE " + self.expr(e[3]))
        if kind == "scase":
            _, subject, whens, els = e
            return "CASE {} {}{} END".format(self.expr(subject), " ".join(
                "WHEN {} THEN {}".format(self.expr(a), self.expr(b)) for a, b in whens),
                "" if els is None else " ELSE " + self.expr(els))
        if kind == "list":
            return "[" + ", ".join(self.expr(x) for x in e[1]) + "]"
        if kind == "index":
            return "{}[{}]".format(self.expr(e[1]), self.index(e[2]))
        if kind == "cond":
            self.values += 1
            try:
                return "(" + self.cond(e[1]) + ")"
            finally:
                self.values -= 1
        if kind == "isnull":
            return "({} IS {}NULL)".format(self.expr(e[1]), "NOT " if e[2] else "")
        _, name, args = e
        return self.call(name, args)

    def index(self, i):
        return self.lit(i)

    def binary(self, e):
        return "({} {} {})".format(self.expr(e[2]), e[1], self.expr(e[3]))

    def call(self, name, args):
        return "{}({})".format(name, ", ".join(self.expr(a) for a in args))

    def path(self, p):
        text = self.node(*p["nodes"][0])
        for step, n in zip(p["steps"], p["nodes"][1:]):
            text += self.step(step) + self.node(*n)
        return text

    def prop(self, var, key):
        return "{}.{}".format(var, key)

    def item(self, it):
        if it[0] == "node":
            return it[1]
        if it[0] == "prop":
            return self.prop(it[1], it[2])
        if it[0] == "ref":
            return it[1]
        if it[0] == "expr":
            return self.expr(it[1])
        if it[0] == "map":
            return "{} {{{}}}".format(it[1], ", ".join("." + k for k in it[2]))
        if it[0] == "aggx":
            _, fn, e = it
            if fn == "count_distinct":
                return "count(DISTINCT {})".format(self.expr(e))
            return "{}({})".format(fn, self.expr(e))
        _, fn, var, key = it
        arg = var if key is None else self.prop(var, key)
        if fn == "count_distinct":
            return "count(DISTINCT {})".format(arg)
        return "count(*)" if var is None else "{}({})".format(fn, arg)

    def cond(self, c):
        op = c[0]
        if op in ("AND", "OR"):
            return "({} {} {})".format(self.cond(c[1]), op, self.cond(c[2]))
        if op == "NOT":
            return "NOT ({})".format(self.cond(c[1]))
        return self.atom(c)

    def atom(self, c):
        kind = c[0]
        if kind == "cmp":
            _, op, var, key, v = c
            return "{} {} {}".format(self.prop(var, key), op, self.lit(v))
        if kind == "ecmp":
            _, op, a, b = c
            return "{} {} {}".format(self.expr(a), op, self.expr(b))
        if kind == "estr":
            _, op, e, s = c
            return "{} {} {}".format(self.expr(e), op, self.lit(s))
        if kind == "isnull":
            return self.expr(c)
        if kind == "in":
            _, var, key, vals = c
            if self.params is not None:
                return "{} IN {}".format(self.prop(var, key), self.lit(vals))
            return "{} IN [{}]".format(self.prop(var, key), ", ".join(self.lit(v) for v in vals))
        if kind == "str":
            _, op, var, key, s = c
            return "{} {} {}".format(self.prop(var, key), op, self.lit(s))
        if kind == "regex":
            _, var, key, pattern = c
            return "{} =~ {}".format(self.prop(var, key), self.lit(pattern))
        _, var, key, negated = c
        return "{} IS {}NULL".format(self.prop(var, key), "NOT " if negated else "")


# The names of Kuzu's relationship tables back to vyr's types, for type(r).
VYR_REL = {v: k for k, v in KUZU_REL.items()}


class KuzuText(VyrText):
    """Renders a query for Kuzu, literals inline, with the deliberate
    differences and known faults named in `switches` rendered as vyr behaves.

    Inline property maps become conditions in WHERE (the same rows), so that
    the switches reach them too. Kuzu's own ways are rendered as Cypher's
    (each listed in the findings beside the checkouts): `x CONTAINS ''` is
    false in Kuzu 0.11.3, where every text contains ''; substring and list
    indexes count from 1; collect() of no rows is null (mended in kuzu_rows);
    a cast of 4.7 to an integer rounds where toInteger truncates; round()
    takes a precision and rounds -2.5 away from zero where Cypher rounds half
    up; type() is label(), of the relationship table's name; there is no map
    projection (a map literal gives the same map), no replace() (a global
    regexp_replace of the escaped text) and no split() (string_split)."""

    def __init__(self, graph, switches=()):
        super().__init__(False)
        self.g = graph
        self.on = set(switches)

    def index(self, i):
        return str(i + 1)

    def binary(self, e):
        if e[1] == "+" and self.type_of(e) == "STRING":
            # Kuzu's + of texts reads null as '' (null + '-' is '-').
            a, b = self.expr(e[2]), self.expr(e[3])
            return "(CASE WHEN {0} IS NULL OR {1} IS NULL THEN CAST(NULL AS STRING) ELSE {0} + {1} END)".format(a, b)
        return super().binary(e)

    def call(self, name, args):
        out = [self.expr(a) for a in args]
        if name == "toLower":
            return "lower({})".format(out[0])
        if name == "toUpper":
            return "upper({})".format(out[0])
        if name == "substring":
            # Kuzu gives the whole text for a start past the end of a text
            # that is not ASCII.
            length = out[2] if len(out) > 2 else "size({})".format(out[0])
            return "CASE WHEN ({1}) >= size({0}) THEN '' ELSE substring({0}, ({1}) + 1, {2}) END".format(
                out[0], out[1], length)
        if name == "replace":
            return "regexp_replace({}, {}, {}, 'g')".format(out[0], self.lit(re.escape(args[1][1])), out[2])
        if name == "split":
            return "string_split({}, {})".format(out[0], out[1])
        if name == "toInteger":
            if self.type_of(args[0]) == "INT64":
                return out[0]
            return "CAST(CASE WHEN {0} >= 0 THEN floor({0}) ELSE ceil({0}) END AS INT64)".format(out[0])
        if name == "toFloat":
            return "CAST({} AS DOUBLE)".format(out[0])
        if name == "toString":
            return "CAST({} AS STRING)".format(out[0])
        if name == "round":
            return "floor(CAST({} AS DOUBLE) + 0.5)".format(out[0])
        if name == "labels":
            return "[label({})]".format(out[0])
        if name == "type":
            return "CASE label({0}) {1} ELSE label({0}) END".format(
                out[0], " ".join("WHEN '{}' THEN '{}'".format(k, v) for k, v in VYR_REL.items()))
        if name == "id":
            return "{}.vyr_idx".format(out[0])
        return super().call(name, args)

    def lit(self, v):
        if isinstance(v, Var):
            return v.name
        if v is None:
            return "null"
        if isinstance(v, list):
            return "[" + ", ".join(self.lit(x) for x in v) + "]"
        if isinstance(v, str):
            return kuzu_string(v)
        if isinstance(v, float) and v == 0 and math.copysign(1, v) < 0:
            return "-0.0"
        return number_text(v)

    def render(self, q):
        """(text, columns read exactly as text): every INT64 column is also
        returned cast to text after the others, since JavaScript numbers would
        round it, and that keeps DISTINCT and groups as they are."""
        self.q = q
        exact = [i for i, it in enumerate(q["ret"]) if self.is_int(it)]
        # Kuzu's RETURN items cannot name each other's aliases: the text repeats the item.
        items = ["{} AS c{}".format(self.item(it), i) for i, it in enumerate(q["ret"])]
        # Counts stay below 2^53 and are not cast: Kuzu 0.11.3 miscounts
        # beside CAST(count(x) AS STRING) (and CAST(n AS STRING) of a count
        # n grouped by a node in WITH).
        # So does CAST(min(x) AS STRING) beside other aggregates: an
        # aggregate is cast only when it is the RETURN's one aggregate, and
        # otherwise compared as the double it rounds to (Exact.blurred).
        aggs = [i for i, it in enumerate(q["ret"]) if it[0] in ("agg", "aggx")]
        exact = Exact(exact)
        for i in exact:
            it = q["ret"][i]
            if self.is_count(it):
                continue
            if it[0] in ("agg", "aggx") and len(aggs) > 1:
                exact.blurred.add(i)
                continue
            items.append("CAST({} AS STRING) AS x{}".format(self.item(it), i))
        if (q["distinct"] or any(it[0] == "agg" for it in q["ret"])) and not q.get("with"):
            # Hidden group keys that split what vyr splits today.
            split = {"neg_zero": "{}.`{}` = '-0.0'", "int_float": "{}.`{}` = 'int'"}
            for name, test in split.items():
                if name in self.on:
                    items += [(test + " AS {}{}").format(it[1], it[2] + FORM, name, i)
                              for i, it in enumerate(q["ret"])
                              if it[0] == "prop" and self.g.types.get(it[2]) == "DOUBLE" and it[2] != "price"]
        out = []
        if q.get("unwind") is not None:
            out.append("UNWIND {} AS u".format(self.lit(q["unwind"])))
        if q["path"] is None:
            if q["where"] is not None:
                out.append("WITH u WHERE " + self.cond(q["where"]))
        else:
            conds = []
            paths = [q["path"]] + [p for _, p in q.get("more") or ()]
            for p in paths:
                for var, _, props in p["nodes"]:
                    conds += [self.atom(("cmp", "=", var, k, v)) for k, v in props.items()]
            if q["where"] is not None:
                conds.append(self.cond(q["where"]))
            out.append(self.matches(q))
            if conds:
                out.append("WHERE " + " AND ".join("({})".format(c) for c in conds))
        out += self.tail(q)
        out.append("RETURN " + ("DISTINCT " if q["distinct"] else "") + ", ".join(items))
        if q["order"]:
            out.append("ORDER BY " + ", ".join("c{}{}".format(i, " DESC" if d else "") for i, d in q["order"]))
        # SKIP and LIMIT are applied by the comparison, which needs the whole
        # answer to judge rows chosen among ties or without ORDER BY.
        return " ".join(out), exact

    def rel(self, rel):
        return KUZU_REL.get(rel, rel)

    def node(self, var, label, props):
        return "(" + var + (":" + label if label else "") + ")"

    def prop(self, var, key):
        if key == "price" and "price" in self.on:
            key = "price_text"
        return "{}.`{}`".format(var, key)

    @staticmethod
    def expr_type_of(g, e, refs=None):
        """The Kuzu type of an expression (None for lists and nodes)."""
        kind = e[0]
        if kind == "p":
            return g.types.get(e[2])
        if kind == "l":
            return {int: "INT64", float: "DOUBLE", str: "STRING", bool: "BOOLEAN"}.get(type(e[1]))
        if kind == "v":
            return (refs or {}).get(e[1])
        if kind == "bin":
            a, b = KuzuText.expr_type_of(g, e[2], refs), KuzuText.expr_type_of(g, e[3], refs)
            return "INT64" if a == b == "INT64" else ("STRING" if "STRING" in (a, b) else "DOUBLE")
        if kind == "case":
            return KuzuText.expr_type_of(g, e[2], refs)
        if kind == "scase":
            return KuzuText.expr_type_of(g, e[2][0][1], refs)
        if kind in ("cond", "isnull"):
            return "BOOLEAN"
        if kind == "index":
            return KuzuText.expr_type_of(g, e[1][1][0], refs)
        if kind == "list":
            return None
        name = e[1]
        if name in ("size", "toInteger", "id"):
            return "INT64"
        if name in ("toFloat", "round"):
            return "DOUBLE"
        if name in ("toString", "type", "toLower", "toUpper", "trim", "substring", "replace"):
            return "STRING"
        if name in ("split", "labels"):
            return None
        return KuzuText.expr_type_of(g, e[2][0], refs)

    def refs(self):
        w = self.q.get("with")
        if not w:
            return {"u": self.unwind_type()} if self.q.get("path") is None else {}
        return {alias: ("INT64" if self.is_int(it) else None) for alias, it in w["items"]}

    def unwind_type(self):
        kinds = {type(v) for v in self.q["unwind"] if v is not None}
        return "DOUBLE" if float in kinds else "INT64"

    def type_of(self, e):
        return self.expr_type_of(self.g, e, self.refs())

    def is_count(self, it):
        if it[0] == "ref":
            items = dict(self.q["with"]["items"]) if self.q.get("with") else {}
            return it[1] in items and self.is_count(items[it[1]])
        return it[0] in ("agg", "aggx") and it[1] in ("count", "count_distinct")

    def is_int(self, it):
        if it[0] == "expr":
            return self.type_of(it[1]) == "INT64"
        if it[0] == "ref":
            return self.refs().get(it[1]) == "INT64"
        if it[0] == "aggx":
            return it[1] in ("count", "count_distinct") or \
                it[1] in ("sum", "min", "max") and self.type_of(it[2]) == "INT64"
        if it[0] == "agg" and it[1] in ("count", "count_distinct"):
            return True
        return it[0] == "prop" and self.g.types.get(it[2]) == "INT64" or \
            it[0] == "agg" and it[1] in ("min", "max") and self.g.types.get(it[3]) == "INT64" and \
            "int_min_max" not in self.on

    def item(self, it):
        if it[0] == "node":
            return it[1] + ".vyr_idx"
        if it[0] == "map":
            return "{" + ", ".join("{}: {}".format(k, self.prop(it[1], k)) for k, v in zip(it[2], it[2])) + "}"
        if it[0] == "agg" and it[1] == "collect" and it[3] is None:
            return "collect({}.vyr_idx)".format(it[2])
        if it[0] == "agg" and it[2] is not None and it[1] != "count_distinct":
            _, fn, var, key = it
            text_key = self.g.types.get(key) == "STRING" or key == "price" and "price" in self.on
            if fn in ("sum", "avg") and key == "price" and "price" in self.on:
                return "{}(CAST(NULL AS DOUBLE))".format(fn)  # no number among texts
            if fn == "count" and "count_nulls" in self.on:
                return "count(*)"
            if fn in ("min", "max") and self.g.types.get(key) == "BOOLEAN" and "bool_min_max" in self.on:
                return "{}(CAST(NULL AS BOOL))".format(fn)
            if fn in ("min", "max") and text_key and "text_min_max" in self.on:
                return "{}(CAST(NULL AS STRING))".format(fn)
            if fn in ("min", "max") and self.g.types.get(key) == "INT64" and "int_min_max" in self.on:
                return "CAST({}({}) AS DOUBLE)".format(fn, self.prop(var, key))
            if fn == "sum" and self.g.types.get(key) == "INT64" and "big_sum" in self.on:
                return "CAST(sum({}) AS DOUBLE)".format(self.prop(var, key))
        return super().item(it)

    def as_double(self, key):
        return "big_int" in self.on and self.g.types.get(key) == "INT64"

    def atom(self, c):
        kind = c[0]
        text = None
        if kind == "str":
            _, op, var, key, s = c
            text = self.string_test(op, self.prop(var, key), s)
        elif kind == "estr":
            _, op, e, s = c
            text = self.string_test(op, self.expr(e), s)
        elif kind == "ecmp" and c[2][0] == "cond" and "cond_value" in self.on and not self.values:
            return "false"
        elif kind == "regex" and "regex" in self.on:
            _, var, key, pattern = c
            text = "regexp_matches({}, {})".format(self.prop(var, key), self.lit(pattern))
        elif kind == "cmp" and c[3] == "price" and "price" in self.on and not isinstance(c[4], str):
            # A text against a number: two kinds are never equal and have no order.
            text = "{} IS NOT NULL".format(self.prop(c[2], c[3])) if c[1] == "<>" else "false"
        elif kind == "in" and c[2] == "price" and "price" in self.on:
            texts = [v for v in c[3] if isinstance(v, str)]
            text = "{} IN {}".format(self.prop(c[1], c[2]), self.lit(texts)) if texts else "false"
        elif kind == "cmp" and self.as_double(c[3]):
            _, op, var, key, v = c
            text = "CAST({} AS DOUBLE) {} CAST({} AS DOUBLE)".format(self.prop(var, key), op, self.lit(v))
        elif kind == "in" and self.as_double(c[2]):
            _, var, key, vals = c
            text = "CAST({} AS DOUBLE) IN [{}]".format(
                self.prop(var, key), ", ".join("CAST({} AS DOUBLE)".format(self.lit(v)) for v in vals))
        if text is None:
            text = super().atom(c)
        # Two-valued where a condition filters rows; as a value it is null.
        if kind not in ("null", "isnull") and "two_valued" in self.on and not self.values:
            return "coalesce({}, false)".format(text)
        return text

    def string_test(self, op, lhs, s):
        rhs = self.lit(s)
        if "case" in self.on:
            lhs, rhs = "lower({})".format(lhs), "lower({})".format(rhs)
        # Kuzu's parser takes no string test right after an index: (x[1]) CONTAINS 'a'.
        return "size({}) >= 0".format(lhs) if op == "CONTAINS" and s == "" else "({}) {} {}".format(lhs, op, rhs)


class Exact(list):
    """The columns Kuzu gives as INT64, read exactly (cast to text) except
    those in `blurred`."""

    def __init__(self, cols):
        super().__init__(cols)
        self.blurred = set()


def kuzu_render(graph, q, switches=()):
    return KuzuText(graph, switches).render(q)


# ---------------------------------------------------------------- comparing

def canon(v):
    """A hashable value in which equal values of both sides meet: floats to
    12 significant digits (sums in another order differ in the last bits),
    whole floats as ints, -0.0 as 0, nodes as their index."""
    if isinstance(v, dict):
        if "$int" in v:
            return int(v["$int"])
        if "$float" in v:
            return canon(float(v["$float"]))
        if "idx" in v:
            return ("node", v["idx"])
        return ("map", tuple(sorted((k, canon(x)) for k, x in v.items())))
    if isinstance(v, bool):
        return v
    if isinstance(v, float):
        if math.isnan(v) or math.isinf(v):
            return v
        if v.is_integer():
            return int(v)
        r = float("{:.12g}".format(v))
        return int(r) if r.is_integer() else r
    if isinstance(v, list):
        return tuple(canon(x) for x in v)
    return v


def is_collect(item):
    return item[0] in ("agg", "aggx") and item[1] == "collect"


def blurred(v):
    """Integers past 2^53 inside lists and maps as the double Kuzu's
    JavaScript numbers hold them (only top-level columns are read exactly)."""
    if isinstance(v, tuple):
        return tuple(blurred(x) for x in v)
    if isinstance(v, int) and not isinstance(v, bool) and abs(v) > 2 ** 53:
        return int(float(v))
    return v


def collected(v, item):
    """collect() gives its values in no set order: compared sorted. split()
    is compared without its empty parts, which Kuzu drops at random."""
    if isinstance(v, tuple):
        v = blurred(v)
        if item[0] == "expr" and item[1][0] == "fn" and item[1][1] == "split":
            v = tuple(x for x in v if x != "")
    if is_collect(item) and isinstance(v, tuple):
        return tuple(sorted(v, key=repr))
    return v


def vyr_rows(rows, q, exact):
    """vyr's rows as tuples of canon values; a float where Kuzu has an integer
    column (`exact`) stays apart from the integer of the same value."""
    out = []
    for row in rows:
        vals = []
        for i, it in enumerate(q["ret"]):
            v = row["c%d" % i]
            if it[0] == "node":
                v = ("node", v["idx"])
            if i in exact and isinstance(v, float):
                v = ("float", v)
            if i in getattr(exact, "blurred", ()):
                v = blurred(v)
            vals.append(collected(canon(v), it))
        out.append(tuple(vals))
    return out


def kuzu_rows(answer, q, exact):
    cols = answer["columns"]
    out = []
    for raw in answer["rows"]:
        vals = []
        for i, it in enumerate(q["ret"]):
            v = raw[cols.index("c%d" % i)]
            if i in exact and v is not None:
                v = int(raw[cols.index("x%d" % i)]) if "x%d" % i in cols else int(canon(v))
            if it[0] == "node":
                v = ("node", v)
            if is_collect(it) and v is None:
                v = []  # Kuzu's collect of no rows is null, where Cypher's is []
            if it[0] == "agg" and it[1] == "collect" and it[3] is None:
                v = [("node", x) for x in v]
            if i in getattr(exact, "blurred", ()):
                v = blurred(v)
            vals.append(collected(canon(v), it))
        out.append(tuple(vals))
    return out


def order_key(row, q, as_double=False):
    key = tuple(row[i] for i, _ in q["order"])
    if as_double:
        key = tuple(float(v) if isinstance(v, int) and not isinstance(v, bool) else v for v in key)
    return key


def same_answer(vy, kz, q, ranking=False, as_double=False):
    """vyr's rows `vy` (after its SKIP/LIMIT) against Kuzu's whole answer `kz`
    (before them). Under ORDER BY the sort keys must come in Kuzu's order
    (`as_double`: compared as doubles) and rows differ only among ties;
    without it the rows are a multiset, and under SKIP/LIMIT (with
    `ranking`) any rows of the whole answer will do."""
    lo = q["skip"] or 0
    hi = None if q["limit"] is None else lo + q["limit"]
    window = kz[lo:hi]
    if len(vy) != len(window):
        return False
    if q["order"]:
        def key(r):
            return order_key(r, q, as_double)
        if [key(r) for r in vy] != [key(r) for r in window]:
            return False
        groups, mine = {}, {}
        for r in kz:
            groups.setdefault(key(r), Counter())[r] += 1
        for r in vy:
            mine.setdefault(key(r), Counter())[r] += 1
        # Inside the window a tie group must be whole; at its edges any rows
        # of the group will do.
        edges = {key(window[0]), key(window[-1])} if window else set()
        for k, c in mine.items():
            whole = groups.get(k, Counter())
            if k in edges:
                if c - whole:
                    return False
            elif c != whole:
                return False
        return True
    if q["skip"] is None and q["limit"] is None:
        return Counter(vy) == Counter(kz)
    if Counter(vy) == Counter(window):
        return True
    return ranking and not (Counter(vy) - Counter(kz))


# ---------------------------------------------------------------- running

# Faults of vyr (issue 30, and what this oracle found, in oracle-findings.md
# beside the checkouts), each a switch of the Kuzu rendering that behaves as
# vyr did, except negative_literal, which is recognised by vyr's refusal. A
# difference that one of them accounts for is "known": the test fails on it,
# naming the fault, unless test_oracle.OPEN_FAULTS marks it as still open.
# All were fixed in the same round.
KNOWN_FAULTS = {
    "count_nulls": ("count(x) counts rows whose x is null", "issue 30"),
    "text_min_max": ("min and max of texts give null", "issue 30"),
    "big_int": ("integers above 2^53 are compared as doubles", "issue 30"),
    "neg_zero": ("-0.0 and 0.0 are two groups in DISTINCT and grouping", "issue 30"),
    "negative_literal": ("a negative number in a comparison is refused", "issue 30"),
    "int_min_max": ("min and max of integers give a float, rounded past 2^53", "oracle-findings.md"),
    "big_sum": ("a sum of integers is rounded to a double past 2^53 (and may come back as a float)",
                "oracle-findings.md"),
    "int_float": ("an integer and a float of the same value (4 and 4.0) are two groups in DISTINCT and grouping",
                  "oracle-findings.md"),
    "cond_value": ("WHERE (condition) = true or = false matches nothing where the first dialect's road takes "
                   "the query", "cypher-findings.md F1"),
    "bool_min_max": ("min and max of booleans give null (false sorts before true)", "cypher-findings.md F2"),
}
RENDERED_FAULTS = ("count_nulls", "text_min_max", "big_int", "neg_zero", "int_float", "int_min_max", "big_sum",
                   "cond_value", "bool_min_max")
NEGATIVE_IN_COMPARISON = re.compile(r"(=|<>|<|>|<=|>=)\s*-[0-9]")


class KuzuError(Exception):
    pass


def run_kuzu(node_modules, load_line, texts, node="node"):
    """Answers of Kuzu to `texts`, one Node.js process for the whole batch."""
    env = dict(os.environ, NODE_PATH=node_modules)
    with tempfile.TemporaryFile("w+", encoding="utf-8") as f:
        f.write(load_line + "\n")
        for t in texts:
            f.write(json.dumps(t, ensure_ascii=False) + "\n")
        f.seek(0)
        proc = subprocess.run([node, RUNNER], stdin=f, capture_output=True, env=env, text=True,
                              encoding="utf-8")
    if proc.returncode != 0:
        raise KuzuError("kuzu_runner.js failed ({}): {}".format(proc.returncode, proc.stderr.strip()[-2000:]))
    answers = [json.loads(line) for line in proc.stdout.splitlines()]
    if len(answers) != len(texts):
        raise KuzuError("kuzu_runner.js answered {} of {} queries".format(len(answers), len(texts)))
    return answers


def run_vyr(graph, q, params):
    """(text, params, rows, error) of one run on vyr; rows and error are both
    None when the literals cannot be written inline (a text with both quotes)."""
    v = VyrText(params)
    try:
        text = v.render(q)
    except Unrenderable:
        return None, None, None, None
    try:
        rows = graph.vyr.query(text, v.params) if params else graph.vyr.query(text)
        return text, v.params, rows, None
    except ValueError as e:
        return text, v.params, None, str(e)


class Outcome:
    """status: equal, explained, known, unexplained or skipped (Kuzu refused
    the query); explained names the deliberate differences, faults the known
    faults, and detail holds both texts and rows for a report."""

    def __init__(self, q, status, detail, explained=(), faults=()):
        self.q, self.status, self.detail = q, status, detail
        self.explained, self.faults = list(explained), list(faults)


def compare_batch(graph, queries, node_modules):
    """Runs `queries` on both sides and returns one Outcome per query.

    Kuzu answers each query twice (as written, and with vyr's deliberate
    differences); only queries that still differ are asked again, once per
    single deliberate difference or known fault, to name what accounts for
    them."""
    load = graph.kuzu_load_line()
    first = [kuzu_render(graph, q) for q in queries] + [kuzu_render(graph, q, DELIBERATE) for q in queries]
    answers = run_kuzu(node_modules, load, [t for t, _ in first])
    n = len(queries)
    pending = []  # (query index, vyr runs, remaining) for a second round
    outcomes = [None] * n
    for i, q in enumerate(queries):
        a_plain, a_relaxed = answers[i], answers[n + i]
        detail = {"kuzu": first[i][0], "kuzu_relaxed": first[n + i][0]}
        if "error" in a_plain:
            outcomes[i] = Outcome(q, "skipped", dict(detail, kuzu_error=a_plain["error"]))
            continue
        kz = kuzu_rows(a_plain, q, first[i][1])
        kz_relaxed = None if "error" in a_relaxed else kuzu_rows(a_relaxed, q, first[n + i][1])
        detail["kuzu_rows"] = kz[:20]
        if kz_relaxed is None:
            detail["kuzu_relaxed_error"] = a_relaxed["error"]
        runs, faults, differ = [], set(), False
        for mode in (False, True):
            text, params, raw, err = run_vyr(graph, q, mode)
            key = "vyr_params" if mode else "vyr"
            if text is None:
                continue
            detail[key] = text
            if params:
                detail["params"] = params
            if err is not None:
                detail[key + "_error"] = err
                if not mode and NEGATIVE_IN_COMPARISON.search(text) and "unexpected token" in err:
                    faults.add("negative_literal")
                else:
                    faults.add("refused")
                continue
            vy = vyr_rows(raw, q, first[i][1])
            if same_answer(vy, kz, q):
                continue
            differ = True
            detail[key + "_rows"] = vy[:20]
            runs.append((raw, kz_relaxed is not None and same_answer(vy, kz_relaxed, q, ranking=True)))
        if "refused" in faults:
            outcomes[i] = Outcome(q, "unexplained", detail)
        elif not differ:
            outcomes[i] = Outcome(q, "known" if faults else "equal", detail, faults=faults)
        else:
            outcomes[i] = Outcome(q, "explained", detail, faults=faults)
            pending.append((i, runs))
    second_round(graph, queries, outcomes, pending, node_modules, load)
    return outcomes


def blur_sums(rows, q):
    """Sums to 14 digits: vyr adds integers in doubles in its own order, which
    Kuzu's double of the exact sum (the big_sum rendering) can miss by a unit
    in the last place."""
    cols = [i for i, it in enumerate(q["ret"]) if it[0] == "agg" and it[1] == "sum"]
    return [tuple(float("{:.14g}".format(v)) if i in cols and isinstance(v, (int, float)) and
                  not isinstance(v, bool) else v for i, v in enumerate(row)) for row in rows]


def fits(vy, kz, q, faults):
    if "big_sum" in faults:
        vy, kz = blur_sums(vy, q), blur_sums(kz, q)
    return same_answer(vy, kz, q, ranking=True, as_double="big_int" in faults)


def fitting_faults(graph, q, raws, sets, node_modules, load):
    """For each vyr answer in `raws`, the first set of known faults in `sets`
    whose rendering (with every deliberate difference) gives it, or None."""
    texts = [kuzu_render(graph, q, DELIBERATE + tuple(fs)) for fs in sets]
    answers = run_kuzu(node_modules, load, [t for t, _ in texts])
    out = []
    for raw in raws:
        found = None
        for fs, (_, exact), a in zip(sets, texts, answers):
            if "error" not in a and fits(vyr_rows(raw, q, exact), kuzu_rows(a, q, exact), q, fs):
                found = list(fs)
                break
        out.append(found)
    return out


def second_round(graph, queries, outcomes, pending, node_modules, load):
    """Names what accounts for each remaining difference: a single deliberate
    difference (else "ranking" for rows chosen under SKIP/LIMIT, else
    "several"); failing that, the deliberate differences with one known fault,
    then with all of them (narrowed to the first pair that does); failing
    that, the difference is unexplained."""
    singles = [(s,) for s in DELIBERATE if s != "ranking"]
    faulty = [DELIBERATE + (f,) for f in RENDERED_FAULTS] + [DELIBERATE + RENDERED_FAULTS]
    variants = singles + faulty
    texts = [kuzu_render(graph, queries[i], v) for i, _ in pending for v in variants]
    answers = run_kuzu(node_modules, load, [t for t, _ in texts]) if texts else []
    several = []
    for p, (i, runs) in enumerate(pending):
        q, o = queries[i], outcomes[i]
        rows, exact = [], []
        for m, v in enumerate(variants):
            a = answers[p * len(variants) + m]
            exact.append(texts[p * len(variants) + m][1])
            rows.append(None if "error" in a else kuzu_rows(a, q, exact[-1]))
        for raw, explained in runs:
            if explained:
                vy = vyr_rows(raw, q, exact[0])
                by = [s[0] for s, kz in zip(singles, rows) if kz is not None and same_answer(vy, kz, q)]
                o.explained = sorted(set(o.explained) | set(by or ["ranking" if q["limit"] is not None or
                                                                  q["skip"] is not None else "several"]))
                continue
            found = None
            for v, kz, ex in zip(faulty, rows[len(singles):], exact[len(singles):]):
                vy = vyr_rows(raw, q, ex)
                if kz is not None and fits(vy, kz, q, v):
                    found = [f for f in RENDERED_FAULTS if f in v]
                    break
            if found is None:
                o.status = "unexplained"
            elif len(found) > 1:
                several.append((i, raw))
            else:
                o.faults = sorted(set(o.faults) | set(found))
    # Rare: only all the faults together account for it; name the first pair
    # that does, else all of them.
    pairs = [(a, b) for n, a in enumerate(RENDERED_FAULTS) for b in RENDERED_FAULTS[n + 1:]]
    for i, raw in several:
        found = fitting_faults(graph, queries[i], [raw], pairs, node_modules, load)[0]
        outcomes[i].faults = sorted(set(outcomes[i].faults) | set(found or RENDERED_FAULTS))
    for i, _ in pending:
        o = outcomes[i]
        if o.status != "unexplained" and o.faults:
            o.status = "known"
