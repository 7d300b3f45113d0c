"""The engine's reading of a query, and the value rules combining shares with it.

`parse` asks the engine itself (`vyr._describe`), so the shard layer never reads
the dialect a second way: it gets the MATCH pattern and the WHERE clause as
written (copied into the per-shard queries verbatim), the variables of the node
patterns, the RETURN and ORDER BY items, SKIP and LIMIT, and whether the WHERE
clause ranks rows (an OR among its top-level conditions).

This module also holds the value rules that combining needs to share with the
engine: the textual rendering that keys groups and DISTINCT, and the ordering of
sort-key values.
"""
from dataclasses import dataclass, field
import math
from typing import List, Optional

import vyr

AGGREGATES = ("count", "min", "max", "sum", "avg")


class QueryTextError(ValueError):
    """A name that cannot be written back into a query."""


@dataclass
class ReturnItem:
    var: str
    prop: Optional[str] = None
    alias: Optional[str] = None
    agg: Optional[str] = None  # one of AGGREGATES
    count_star: bool = False

    def column(self) -> str:
        if self.alias is not None:
            return self.alias
        if self.count_star:
            return "count(*)"
        base = self.var if self.prop is None else "{}.{}".format(self.var, self.prop)
        return base if self.agg is None else "{}({})".format(self.agg, base)


@dataclass
class OrderItem:
    var: str
    prop: Optional[str] = None
    desc: bool = False


@dataclass
class ParsedQuery:
    text: str
    pattern_text: str              # the MATCH pattern as written
    where_text: Optional[str]      # the WHERE expression as written
    pattern_vars: List[Optional[str]]
    where_ranks: bool              # an OR among the conditions the relevance rank counts
    distinct: bool
    returns: List[ReturnItem]
    order_by: List[OrderItem] = field(default_factory=list)
    skip: Optional[int] = None
    limit: Optional[int] = None
    # Why the shards' answers cannot be combined (a query of the general
    # dialect: WITH, OPTIONAL MATCH, expressions...); None when they can.
    not_combinable: Optional[str] = None

    @property
    def aggregated(self) -> bool:
        return any(r.agg is not None for r in self.returns)


def parse(text: str) -> ParsedQuery:
    """The engine's reading of `text`; raises the engine's ValueError for a query it refuses."""
    d = vyr._describe(text)
    return ParsedQuery(
        text=text, pattern_text=d["pattern"], where_text=d["where"], pattern_vars=d["pattern_vars"],
        where_ranks=d["where_ranks"], distinct=d["distinct"],
        returns=[ReturnItem(r["var"], r["prop"], r["alias"], r["agg"], r["count_star"]) for r in d["returns"]],
        order_by=[OrderItem(o["var"], o["prop"], o["desc"]) for o in d["order_by"]],
        skip=d["skip"], limit=d["limit"], not_combinable=d.get("general"))


def quote_name(name: str) -> str:
    """A name as a back-quoted identifier; the lexer reads any text but a back quote."""
    if not name or "`" in name:
        raise QueryTextError("name {!r} cannot be written back into a query".format(name))
    return "`" + name + "`"


# ----------------------------------------------------------------------------- values

def is_node(v) -> bool:
    return isinstance(v, dict)


def _float_text(d: float) -> str:
    if math.isnan(d):
        return "NaN"
    if math.isinf(d):
        return "-inf" if d < 0 else "inf"
    # repr already switches to exponent form at 1e16 and below 1e-4; only the
    # exponent is written differently ("1e+16", "1.5e-05").
    r = repr(d)
    if "e" in r:
        mantissa, exp = r.split("e")
        return "{}e{}".format(mantissa, int(exp))
    return r


def _str_text(s: str) -> str:
    out = ['"']
    for c in s:
        if c == "\0":
            out.append("\\0")
        elif c == "\t":
            out.append("\\t")
        elif c == "\r":
            out.append("\\r")
        elif c == "\n":
            out.append("\\n")
        elif c in "\\\"":
            out.append("\\" + c)
        elif c.isprintable():
            out.append(c)
        else:
            out.append("\\u{%x}" % ord(c))
    out.append('"')
    return "".join(out)


def render(v) -> str:
    """The engine's debug rendering of a value as `vyr.query` returns it."""
    if v is None:
        return "Null"
    if isinstance(v, bool):
        return "Bool(true)" if v else "Bool(false)"
    if isinstance(v, int):
        return "Int({})".format(v)
    if isinstance(v, float):
        return "Float({})".format(_float_text(v))
    if isinstance(v, str):
        return "Str({})".format(_str_text(v))
    if isinstance(v, list):
        return "List([{}])".format(", ".join(render(x) for x in v))
    return "NodeRef {{ idx: {}, kind: {}, name: {} }}".format(
        v["idx"], _str_text(v["kind"]), _str_text(v["name"]))


def key_text(v) -> str:
    """A value's part of a group or DISTINCT key, as the engine makes it: a
    float that holds an integer is keyed as that integer (2.0 and 2, -0.0 and 0
    are one group)."""
    if isinstance(v, float) and v.is_integer() and -2.0 ** 63 <= v < 2.0 ** 63:
        return render(int(v))
    return render(v)


def is_number(v) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def compare(a, b) -> int:
    """Ascending order of two sort-key values: nulls last, kinds that do not
    compare (a number and a text, two lists, two nodes) count as equal.
    Numbers compare by exact value, as Python compares an int with a float."""
    if is_number(a) and is_number(b):
        return -1 if a < b else (1 if a > b else 0)
    if a is None or b is None:
        return (a is None) - (b is None)
    if isinstance(a, bool) and isinstance(b, bool):
        return int(a) - int(b)
    if isinstance(a, str) and isinstance(b, str):
        return -1 if a < b else (1 if a > b else 0)
    return 0


def compare_keys(a: list, b: list, descending: List[bool]) -> int:
    for x, y, desc in zip(a, b, descending):
        c = compare(x, y)
        if c:
            return -c if desc else c
    return 0
