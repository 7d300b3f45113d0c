"""Reads the query dialect of `vyr.query` far enough to plan a fan-out.

The text is always run through `vyr.query` on an empty graph first, so every
query that reaches this parser is one the engine accepts; the parser only has to
agree with the engine on valid text, and it never reports syntax errors of its
own. It keeps what the combination needs: the source spans of the MATCH pattern
and of the WHERE clause (copied into the per-shard queries verbatim), the
variables of the node patterns, the RETURN and ORDER BY items, SKIP and LIMIT,
and whether the WHERE clause ranks rows (an OR among its top-level conditions).

This module also holds the two value rules that combining needs to share with
the engine: the textual rendering that keys groups and DISTINCT, and the
ordering of sort-key values.
"""
from dataclasses import dataclass, field
import math
import unicodedata
from typing import List, Optional

# Unicode White_Space; Python's str.isspace also accepts U+001C..U+001F.
_WHITE_SPACE = frozenset(
    [chr(c) for c in range(0x09, 0x0E)]
    + [" ", "\u0085", "\u00a0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"])
_PUNCT = {"(": "LParen", ")": "RParen", "[": "LBracket", "]": "RBracket", "{": "LBrace",
          "}": "RBrace", ":": "Colon", ",": "Comma", ".": "Dot", "|": "Pipe", "*": "Star"}
_BOOLEANS = frozenset(["true", "True", "TRUE", "false", "False", "FALSE"])
AGGREGATES = ("count", "min", "max", "sum", "avg")


class QueryTextError(ValueError):
    """The text is outside what this reader understands (a bug if vyr accepted it)."""


@dataclass
class Token:
    kind: str
    text: str
    start: int
    end: int


def _starts_ident(c: str) -> bool:
    return c == "_" or c.isalpha() or unicodedata.category(c) == "Nl"


def _continues_ident(c: str) -> bool:
    # Marks are accepted too: the engine's lexer takes the alphabetic ones, and
    # any other would already have failed the engine's own check of the text.
    return c == "_" or c.isalpha() or unicodedata.category(c)[0] in "NM"


def tokenize(text: str) -> List[Token]:
    """Tokens with their source spans, as character offsets into `text`."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in _WHITE_SPACE:
            i += 1
        elif c in _PUNCT:
            out.append(Token(_PUNCT[c], c, i, i + 1))
            i += 1
        elif c in "-<=>!":
            nxt = text[i + 1] if i + 1 < n else ""
            two = {("-", ">"): "ArrowRight", ("<", "-"): "ArrowLeft", ("<", "="): "Le",
                   ("<", ">"): "Ne", ("=", "~"): "RegexMatch", (">", "="): "Ge",
                   ("!", "="): "Ne"}.get((c, nxt))
            if two:
                out.append(Token(two, c + nxt, i, i + 2))
                i += 2
            elif c == "!":
                raise QueryTextError("unexpected char '!' at {}".format(i))
            else:
                out.append(Token({"-": "Dash", "<": "Lt", "=": "Eq", ">": "Gt"}[c], c, i, i + 1))
                i += 1
        elif c in "'\"`":
            close = text.find(c, i + 1)
            if close < 0:
                raise QueryTextError("unterminated quote at {}".format(i))
            out.append(Token("Ident" if c == "`" else "Str", text[i + 1:close], i, close + 1))
            i = close + 1
        elif "0" <= c <= "9":
            j, dots = i, 0
            while j < n and ("0" <= text[j] <= "9" or (text[j] == "." and dots == 0)):
                dots += text[j] == "."
                j += 1
            run = text[i:j]
            out.append(Token("Float", run, i, j) if dots else Token("Int", run, i, j))
            i = j
        elif _starts_ident(c):
            j = i + 1
            while j < n and _continues_ident(text[j]):
                j += 1
            out.append(Token("Ident", text[i:j], i, j))
            i = j
        else:
            raise QueryTextError("unexpected char {!r} at {}".format(c, i))
    return out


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
    pattern_span: tuple            # (start, end) of the MATCH pattern in text
    where_span: Optional[tuple]    # (start, end) of the WHERE expression
    pattern_vars: List[Optional[str]]
    where_ranks: bool              # an OR among the conditions the relevance rank counts
    distinct: bool
    returns: List[ReturnItem]
    order_by: List[OrderItem] = field(default_factory=list)
    skip: Optional[int] = None
    limit: Optional[int] = None

    @property
    def pattern_text(self) -> str:
        return self.text[self.pattern_span[0]:self.pattern_span[1]]

    @property
    def where_text(self) -> Optional[str]:
        return None if self.where_span is None else self.text[self.where_span[0]:self.where_span[1]]

    @property
    def aggregated(self) -> bool:
        return any(r.agg is not None for r in self.returns)


class _Parser:
    def __init__(self, text: str):
        self.text = text
        self.tokens = tokenize(text)
        self.pos = 0

    def next_token(self) -> Token:
        t = self.peek()
        if t is None:
            raise QueryTextError("unexpected end of query")
        return t

    def peek(self, ahead: int = 0) -> Optional[Token]:
        i = self.pos + ahead
        return self.tokens[i] if i < len(self.tokens) else None

    def take(self) -> Optional[Token]:
        t = self.peek()
        self.pos += 1
        return t

    def at(self, kind: str) -> bool:
        t = self.peek()
        return t is not None and t.kind == kind

    def at_word(self, word: str, ahead: int = 0) -> bool:
        t = self.peek(ahead)
        return (t is not None and t.kind == "Ident" and t.text.isascii()
                and t.text.lower() == word)

    def expect(self, kind: str) -> Token:
        t = self.take()
        if t is None or t.kind != kind:
            raise QueryTextError("expected {} at token {}".format(kind, self.pos - 1))
        return t

    def ident(self) -> str:
        return self.expect("Ident").text

    def uint(self) -> int:
        return int(self.expect("Int").text)

    def literal(self) -> None:
        if self.at("Dash"):
            self.take()
        t = self.take()
        if t is None or t.kind not in ("Int", "Float", "Str", "Ident"):
            raise QueryTextError("expected a literal")

    # Expressions return True when they are an OR the rank counts through.
    def expr(self) -> bool:
        ranks = self.and_expr()
        while self.at_word("or"):
            self.take()
            self.and_expr()
            ranks = True
        return ranks

    def and_expr(self) -> bool:
        ranks = self.not_expr()
        while self.at_word("and"):
            self.take()
            ranks = self.not_expr() or ranks
        return ranks

    def not_expr(self) -> bool:
        if self.at_word("not"):
            self.take()
            self.not_expr()
            return False  # a NOT is one condition, whatever it holds
        return self.cmp_expr()

    def cmp_expr(self) -> bool:
        ranks = self.primary()
        if self.at_word("is"):
            self.take()
            if self.at_word("not"):
                self.take()
            self.take()  # NULL
            return False
        for words in (("ends", "with"), ("starts", "with"), ("fuzzy",), ("contains",)):
            if self.at_word(words[0]):
                for _ in words:
                    self.take()
                self.literal()
                return False
        if self.at_word("in"):
            self.take()
            self.expect("LBracket")
            if not self.at("RBracket"):
                self.literal()
                while self.at("Comma"):
                    self.take()
                    self.literal()
            self.expect("RBracket")
            return False
        if any(self.at(op) for op in ("Eq", "Ne", "Lt", "Le", "Gt", "Ge")):
            self.take()
            self.primary()
            return False
        if self.at("RegexMatch"):
            self.take()
            self.literal()
            return False
        return ranks

    def primary(self) -> bool:
        t = self.take()
        if t is None:
            raise QueryTextError("unexpected end of expression")
        if t.kind == "LParen":
            ranks = self.expr()
            self.expect("RParen")
            return ranks
        if t.kind == "Ident" and t.text not in _BOOLEANS:
            self.expect("Dot")
            self.ident()
        return False

    def node_pat(self) -> Optional[str]:
        self.expect("LParen")
        var = self.ident() if self.at("Ident") else None
        if self.at("Colon"):
            self.take()
            self.ident()
        if self.at("LBrace"):
            self.take()
            while True:
                self.ident()
                self.expect("Colon")
                self.literal()
                if not self.at("Comma"):
                    break
                self.take()
            self.expect("RBrace")
        self.expect("RParen")
        return var

    def rel_pat(self) -> None:
        self.take()
        if self.at("LBracket"):
            self.take()
            if self.at("Colon"):
                self.take()
                self.ident()
                while self.at("Pipe"):
                    self.take()
                    self.ident()
            self.expect("RBracket")
        self.take()

    def return_item(self) -> ReturnItem:
        name = self.ident()
        lowered = name.lower() if name.isascii() else name
        if lowered in AGGREGATES and self.at("LParen"):
            self.take()
            if lowered == "count" and self.at("Star"):
                self.take()
                item = ReturnItem(var="", agg="count", count_star=True)
            else:
                item = ReturnItem(var=self.ident(), agg=lowered)
                if self.at("Dot"):
                    self.take()
                    item.prop = self.ident()
            self.expect("RParen")
        else:
            item = ReturnItem(var=name)
            if self.at("Dot"):
                self.take()
                item.prop = self.ident()
        if self.at_word("as"):
            self.take()
            item.alias = self.ident()
        return item

    def order_item(self) -> OrderItem:
        item = OrderItem(var=self.ident())
        if self.at("Dot"):
            self.take()
            item.prop = self.ident()
        if self.at_word("asc"):
            self.take()
        elif self.at_word("desc"):
            self.take()
            item.desc = True
        return item

    def query(self) -> ParsedQuery:
        if not self.at_word("match"):
            raise QueryTextError("query must start with MATCH")
        self.take()
        start = self.next_token().start
        pattern_vars = [self.node_pat()]
        while self.at("Dash") or self.at("ArrowLeft"):
            self.rel_pat()
            pattern_vars.append(self.node_pat())
        pattern_span = (start, self.tokens[self.pos - 1].end)
        where_span, ranks = None, False
        if self.at_word("where"):
            self.take()
            first = self.next_token()
            ranks = self.expr()
            where_span = (first.start, self.tokens[self.pos - 1].end)
        if not self.at_word("return"):
            raise QueryTextError("expected RETURN")
        self.take()
        distinct = False
        if self.at_word("distinct"):
            self.take()
            distinct = True
        returns = [self.return_item()]
        while self.at("Comma"):
            self.take()
            returns.append(self.return_item())
        q = ParsedQuery(self.text, pattern_span, where_span, pattern_vars, ranks, distinct, returns)
        if self.at_word("order"):
            self.take()
            self.take()  # BY
            q.order_by.append(self.order_item())
            while self.at("Comma"):
                self.take()
                q.order_by.append(self.order_item())
        if self.at_word("skip"):
            self.take()
            q.skip = self.uint()
        if self.at_word("limit"):
            self.take()
            q.limit = self.uint()
        return q


def parse(text: str) -> ParsedQuery:
    """Reads a query that `vyr.query` accepts (see the module comment)."""
    return _Parser(text).query()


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


def compare(a, b) -> int:
    """Ascending order of two sort-key values: nulls last, kinds that do not
    compare (a number and a text, two lists, two nodes) count as equal."""
    a_num = isinstance(a, (int, float)) and not isinstance(a, bool)
    b_num = isinstance(b, (int, float)) and not isinstance(b, bool)
    if a_num and b_num:
        x, y = float(a), float(b)
        return -1 if x < y else (1 if x > y else 0)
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
