"""Plans a query for a fan-out over shard graphs and combines the shards' rows.

The rows are meant to equal what one graph holding every shard's pages, built
in shard order, would return, so a plan follows the engine's own stages:

- plain rows come in match order, which over such a graph is the shards' rows
  one shard after another; each shard can stop at SKIP + LIMIT rows;
- ORDER BY sorts stably, so a merge of the shards' sorted rows on the same keys
  (ties going to the lower shard) is the same sort; the keys travel as extra
  columns when RETURN does not hold them;
- count, sum, min and max are re-aggregated per group, and avg is rebuilt from
  the shards' sums and their counts of numeric values (a second query per avg
  item, filtered to numbers), groups ordered by their rendered keys as the
  engine orders them;
- DISTINCT, SKIP and LIMIT are applied after the merge.

A node comes back with its index in the sequence of all shards' nodes, shard
after shard: the index it has in one graph built from the shards' pages in
shard order. With those indices, sorting, grouping and DISTINCT on nodes
combine like any other value. One thing cannot be combined, and a plan refuses
it with `NotCombinable`: the relevance rank of a WHERE clause with OR, whose
scores the shards do not return.
"""
import atexit
import functools
import heapq
import os
import shutil
import tempfile
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

from . import cypher
from .cypher import ReturnItem, compare_keys, is_number, key_text, quote_name

# Column names of the per-shard queries; the user's own names never reach a shard.
_COL = "__vyr_c{}"
_KEY = "__vyr_k{}"
_SUM = "__vyr_s{}"
_NUM = "__vyr_n"
_NODES = "MATCH (n) RETURN count(*) AS n"


class NotCombinable(ValueError):
    """The query's rows over several shards cannot equal one graph's rows."""


@dataclass
class _AvgCount:
    item_index: int
    text: str  # the query counting, per group, the numeric values avg(...) reads


class Plan:
    """What to run on every shard (`shard_queries`) and how to combine it (`combine`)."""

    def __init__(self, text: str, n_shards: int):
        self.text = text
        self.q = cypher.parse(text)
        if self.q.not_combinable and n_shards > 1:
            raise NotCombinable("cannot combine this query across shards: " + self.q.not_combinable)
        self.columns = [r.column() for r in self.q.returns]
        self.passthrough = n_shards <= 1
        self.avg_counts: List[_AvgCount] = []
        if self.passthrough:
            self.shard_queries = [text]
        elif self.q.aggregated:
            self._plan_aggregate()
        else:
            self._plan_rows()
        # Rows that hold nodes need each shard's node count to make indices global.
        self.counts_nodes = not self.passthrough and any(
            r.agg is None and r.prop is None for r in self.q.returns)
        if self.counts_nodes:
            self.shard_queries.append(_NODES)

    # ------------------------------------------------------------------ plans

    def _item_text(self, r: ReturnItem) -> str:
        if r.count_star:
            return "count(*)"
        base = quote_name(r.var) + ("" if r.prop is None else "." + quote_name(r.prop))
        return base if r.agg is None else "{}({})".format(r.agg, base)

    def _head(self, where_extra: Optional[str] = None) -> str:
        text = "MATCH " + self.q.pattern_text
        where = self.q.where_text
        if where_extra is not None:
            where = where_extra if where is None else "({}) AND {}".format(where, where_extra)
        return text if where is None else text + " WHERE " + where

    def _resolve_order(self) -> List[Tuple[str, Optional[str], bool]]:
        """ORDER BY items as (var, prop, desc), RETURN aliases replaced."""
        keys: List[Tuple[str, Optional[str], bool]] = []
        for o in self.q.order_by:
            var, prop = o.var, o.prop
            if prop is None:
                aliased = next((r for r in self.q.returns if r.alias == var), None)
                if aliased is not None:
                    var, prop = aliased.var, aliased.prop
            keys.append((var, prop, o.desc))
        return keys

    def _plan_rows(self):
        q = self.q
        if q.where_ranks and not q.order_by:
            raise NotCombinable(
                "cannot combine this query across shards: its WHERE clause has OR and no ORDER BY, "
                "so rows are ranked by how many conditions hold, and those ranks are not returned "
                "by the shards; add ORDER BY or query one shard")
        items = ["{} AS {}".format(self._item_text(r), quote_name(_COL.format(i)))
                 for i, r in enumerate(q.returns)]
        # key_cols[i]: the shard column holding sort key i, None for a bare node
        # (nodes compare equal, so such a key never reorders anything).
        self.key_cols: List[Optional[str]] = []
        self.descending: List[bool] = []
        extra = False
        for var, prop, desc in self._resolve_order():
            self.descending.append(desc)
            if prop is None:
                self.key_cols.append(None)
                continue
            same = next((i for i, r in enumerate(q.returns)
                         if r.var == var and r.prop == prop), None)
            if same is not None:
                self.key_cols.append(_COL.format(same))
            else:
                name = _KEY.format(len(self.key_cols))
                items.append("{}.{} AS {}".format(quote_name(var), quote_name(prop), quote_name(name)))
                self.key_cols.append(name)
                extra = True
        text = self._head() + " RETURN " + ("DISTINCT " if q.distinct else "") + ", ".join(items)
        if q.order_by:
            text += " ORDER BY " + ", ".join(
                "{}{}{}".format(quote_name(o.var), "" if o.prop is None else "." + quote_name(o.prop),
                                " DESC" if o.desc else "")
                for o in self._resolved_order_items())
        # Each shard's first SKIP + LIMIT rows hold every row of the combined
        # first SKIP + LIMIT; with DISTINCT that needs the shard to de-duplicate
        # on exactly the returned columns, so not when sort keys ride along.
        if q.limit is not None and not (q.distinct and extra):
            text += " LIMIT {}".format((q.skip or 0) + q.limit)
        self.shard_queries = [text]

    def _resolved_order_items(self):
        return [cypher.OrderItem(var, prop, desc) for var, prop, desc in self._resolve_order()]

    def _plan_aggregate(self):
        q = self.q
        groups = [i for i, r in enumerate(q.returns) if r.agg is None]
        self.group_items = groups
        items = []
        for i, r in enumerate(q.returns):
            if r.agg == "avg":
                shown = ReturnItem(var=r.var, prop=r.prop, agg="sum")
                items.append("{} AS {}".format(self._item_text(shown), quote_name(_SUM.format(i))))
            else:
                items.append("{} AS {}".format(self._item_text(r), quote_name(_COL.format(i))))
        self.shard_queries = [self._head() + " RETURN " + ", ".join(items)]
        group_text = ["{} AS {}".format(self._item_text(q.returns[i]), quote_name(_COL.format(i)))
                      for i in groups]
        for i, r in enumerate(q.returns):
            if r.agg != "avg" or r.prop is None:
                continue  # a node is never a number: avg of nodes stays null
            # avg reads Int and Float values only; exactly these compare with a number.
            value = quote_name(r.var) + "." + quote_name(r.prop)
            numeric = "({0} < 0 OR {0} >= 0)".format(value)
            text = self._head(numeric) + " RETURN " + ", ".join(
                group_text + ["count(*) AS " + quote_name(_NUM)])
            self.avg_counts.append(_AvgCount(i, text))
            self.shard_queries.append(text)

    # ---------------------------------------------------------------- combine

    def combine(self, per_shard: Sequence[Sequence[List[dict]]]) -> List[dict]:
        """Rows of one graph from each shard's answers, in shard order; each
        answer is the list of row lists of `shard_queries`, in that order."""
        if self.passthrough:
            return list(per_shard[0][0]) if per_shard else []
        if self.counts_nodes:
            per_shard = self._globalise(per_shard)
        if self.q.aggregated:
            rows = self._combine_aggregate(per_shard)
        else:
            rows = self._combine_rows([answers[0] for answers in per_shard])
        return [self._row_dict(r) for r in rows]

    def _globalise(self, per_shard):
        out, offset = [], 0
        for answers in per_shard:
            node_rows = answers[-1]
            if offset:
                answers = [[{k: (dict(v, idx=v["idx"] + offset) if cypher.is_node(v) else v)
                             for k, v in row.items()} for row in rows] for rows in answers[:-1]]
            out.append(answers)
            offset += node_rows[0]["n"] if node_rows else 0
        return out

    def _row_dict(self, values: list) -> dict:
        out = {}
        for name, v in zip(self.columns, values):
            out[name] = v  # a repeated column name keeps the later value, as vyr.query does
        return out

    def _combine_rows(self, shard_rows: Sequence[List[dict]]) -> List[list]:
        n = len(self.q.returns)
        tagged = [[(s, [row[_COL.format(i)] for i in range(n)], row) for row in rows]
                  for s, rows in enumerate(shard_rows)]
        if self.q.order_by:
            cols, desc = self.key_cols, self.descending

            def keys(entry):
                return [None if c is None else entry[2][c] for c in cols]

            def cmp(a, b):
                return compare_keys(keys(a), keys(b), desc)
            # heapq.merge takes equal items from the earlier iterable first,
            # which is the stable sort's tie order over shards in order.
            merged = heapq.merge(*tagged, key=functools.cmp_to_key(cmp))
        else:
            merged = (e for rows in tagged for e in rows)
        rows = []
        seen = set()
        for shard, values, _ in merged:
            if self.q.distinct:
                key = "[" + ", ".join(key_text(v) for v in values) + "]"
                if key in seen:
                    continue
                seen.add(key)
            rows.append(values)
        return self._skip_limit(rows)

    def _skip_limit(self, rows: list) -> list:
        if self.q.skip:
            rows = rows[self.q.skip:]
        if self.q.limit is not None:
            rows = rows[:self.q.limit]
        return rows

    def _combine_aggregate(self, per_shard) -> List[list]:
        q = self.q
        groups: Dict[str, dict] = {}
        for answers in per_shard:
            numeric_counts = {}
            for avg, rows in zip(self.avg_counts, answers[1:]):
                for row in rows:
                    numeric_counts[(avg.item_index, self._group_key(row))] = row[_NUM]
            for row in answers[0]:
                key = self._group_key(row)
                g = groups.get(key)
                if g is None:
                    g = groups[key] = {"values": {i: row[_COL.format(i)] for i in self.group_items},
                                       "acc": {}}
                for i, r in enumerate(q.returns):
                    if r.agg is None:
                        continue
                    acc = g["acc"]
                    if r.agg == "count":
                        acc[i] = acc.get(i, 0) + row[_COL.format(i)]
                    elif r.agg == "avg":
                        s, n = acc.get(i, (None, 0))
                        part = row[_SUM.format(i)]
                        if part is not None:
                            s = (-0.0 if s is None else s) + part
                            n += numeric_counts.get((i, key), 0)
                        acc[i] = (s, n)
                    else:
                        v = row[_COL.format(i)]
                        if v is None:
                            continue
                        old = acc.get(i)
                        if old is None:
                            acc[i] = v
                        elif r.agg == "sum":
                            acc[i] = old + v
                        elif is_number(old) != is_number(v):
                            # min and max prefer numbers to texts, as the engine does.
                            acc[i] = old if is_number(old) else v
                        elif r.agg == "min":
                            acc[i] = min(old, v)
                        else:
                            acc[i] = max(old, v)
        if not groups and not self.group_items:
            # Aggregates alone over no match still answer: count 0, the rest null.
            groups[""] = {"values": {}, "acc": {}}
        rows = []
        for key in sorted(groups, key=lambda k: k.encode("utf-8")):
            g = groups[key]
            row = []
            for i, r in enumerate(q.returns):
                if r.agg is None:
                    row.append(g["values"][i])
                elif r.agg == "count":
                    row.append(g["acc"].get(i, 0))
                elif r.agg == "avg":
                    s, n = g["acc"].get(i, (None, 0))
                    row.append(None if s is None or n == 0 else s / n)
                else:
                    row.append(g["acc"].get(i))
            rows.append(row)
        if q.order_by:
            rows = self._order_aggregated(rows)
        if q.distinct:
            seen, kept = set(), []
            for row in rows:
                k = "[" + ", ".join(key_text(v) for v in row) + "]"
                if k not in seen:
                    seen.add(k)
                    kept.append(row)
            rows = kept
        return self._skip_limit(rows)

    def _group_key(self, row: dict) -> str:
        return "".join(key_text(row[_COL.format(i)]) + "\x01" for i in self.group_items)

    def _order_aggregated(self, rows: List[list]) -> List[list]:
        positions, desc = [], []
        for o in self.q.order_by:
            pos = None
            if o.prop is None:
                pos = next((i for i, r in enumerate(self.q.returns) if r.alias == o.var), None)
            if pos is None:
                pos = next((i for i, r in enumerate(self.q.returns)
                            if r.agg is None and r.var == o.var and r.prop == o.prop), None)
            if pos is None:
                name = o.var if o.prop is None else "{}.{}".format(o.var, o.prop)
                raise ValueError("ORDER BY {} names neither a RETURN alias nor a grouped "
                                 "RETURN item".format(name))
            positions.append(pos)
            desc.append(o.desc)
        def cmp(a: list, b: list) -> int:
            return compare_keys([a[p] for p in positions], [b[p] for p in positions], desc)
        return sorted(rows, key=functools.cmp_to_key(cmp))


_empty_graph = None


def _empty_graph_path() -> str:
    global _empty_graph
    if _empty_graph is None or not os.path.exists(_empty_graph):
        import vyr
        folder = tempfile.mkdtemp(prefix="vyr_shards_")
        atexit.register(shutil.rmtree, folder, True)
        path = os.path.join(folder, "empty.bin")
        vyr.build_graph([], path)
        _empty_graph = path
    return _empty_graph


def plan_query(text: str, n_shards: int) -> Plan:
    """Checks the text with vyr itself, then plans it for `n_shards` shards.

    The check runs the query on an empty graph, so a malformed query fails
    with vyr's own message before any shard is asked.
    """
    import vyr
    if not isinstance(text, str):
        raise TypeError("cypher_query must be a str, got {}".format(type(text).__name__))
    vyr.query(_empty_graph_path(), text)
    return Plan(text, n_shards)
