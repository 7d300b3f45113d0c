/*
 * Tests the query parser by comparing, row by row, either a compact dump of the parsed tree or the
 * exact error message. The dump walks a Query in its own order: pattern nodes interleaved with the
 * relationships between them, then the WHERE expression, return items, ordering, skip and limit.
 * Parsed queries are also taken through make_plan to reach the RE2 matchers built for =~. Deep
 * nesting is checked twice: once against a fixed depth bound, and once on a thread with a small
 * stack, where parsing must stop with an error before the stack is exhausted.
 */
#include "query/parser.h"

#include <pthread.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "query/format.h"
#include "query/plan.h"

namespace vyr::query {
namespace {

// A compact dump of the tree: operators and suffixes in parentheses so that
// grouping and precedence are visible, literals in their debug rendering.
std::string lit(const Literal& l) {
  // Switches on the variant index, so slot order is int, float, string, bool. Any index past 2
  // falls to the default branch and is read with std::get<3>.
  switch (l.v.index()) {
    case 0: return "Int(" + std::to_string(std::get<0>(l.v)) + ")";
    case 1: return "Float(" + float_text(std::get<1>(l.v)) + ")";
    case 2: return "Str(" + quoted_text(std::get<2>(l.v)) + ")";
    default: return std::get<3>(l.v) ? "Bool(true)" : "Bool(false)";
  }
}

std::string dump(const Expr& e) {
  // Entries are looked up by the operator's integer value, so their order is tied to the
  // declaration order of the operator enums.
  static constexpr std::string_view BIN[] = {"=", "<>", "<", "<=", ">", ">=", "AND", "OR"};
  static constexpr std::string_view STR[] = {"StartsWith", "Contains", "EndsWith", "Fuzzy"};
  // Each infix result is wrapped in parentheses so the grouping shows: "a OR b AND c" dumps as "(a
  // OR (b AND c))".
  if (auto* x = std::get_if<Expr::Infix>(&e.v))
    return "(" + dump(*x->lhs) + " " + std::string(BIN[static_cast<int>(x->op)]) + " " +
           dump(*x->rhs) + ")";
  if (auto* x = std::get_if<Expr::Not>(&e.v)) return "NOT(" + dump(*x->operand) + ")";
  if (auto* x = std::get_if<Expr::Prop>(&e.v)) return x->var + "." + x->key;
  if (auto* x = std::get_if<Expr::Lit>(&e.v)) return lit(x->value);
  if (auto* x = std::get_if<Expr::StrPred>(&e.v))
    return std::string(STR[static_cast<int>(x->op)]) + "(" + dump(*x->lhs) + ", " +
           quoted_text(x->pattern_text) + ")";
  if (auto* x = std::get_if<Expr::IsNull>(&e.v))
    return (x->want_null ? "IsNull(" : "IsNotNull(") + dump(*x->operand) + ")";
  if (auto* x = std::get_if<Expr::In>(&e.v)) {
    std::string out = "In(" + dump(*x->lhs) + ", [";
    for (size_t i = 0; i < x->items.size(); ++i) out += (i ? ", " : "") + lit(x->items[i]);
    return out + "])";
  }
  // Regex is the only kind left after the checks above; std::get throws std::bad_variant_access if
  // any other kind reaches here.
  const auto& r = std::get<Expr::Regex>(e.v);
  return "Regex(" + dump(*r.lhs) + ", " + quoted_text(r.pattern_text) + ")";
}

// Nodes and relationships alternate. The relationship at index i-1 is written before node i, so a
// pattern of k nodes reads k-1 entries of rels. An incoming relationship renders as "<-[...]-" and
// an outgoing one as "-[...]->". A node without a variable shows as "_", and its labels and
// properties follow its name.
std::string dump(const Query& q) {
  std::string out = "match(";
  for (size_t i = 0; i < q.pattern.nodes.size(); ++i) {
    if (i > 0) {
      const RelPat& rel = q.pattern.rels[i - 1];
      out += rel.incoming ? " <-[" : " -[";
      for (size_t t = 0; t < rel.types.size(); ++t) out += (t ? "|" : "") + std::string(label(rel.types[t]));
      out += rel.incoming ? "]- " : "]-> ";
    }
    const NodePat& n = q.pattern.nodes[i];
    out += "node(" + n.var.value_or("_");
    for (NodeKind k : n.labels) out += " " + std::string(label(k));
    // Properties are written in stored order, so a repeated key shows every time it was given, as
    // in the row with n=Int(-5) and n=Int(1).
    for (const auto& [key, value] : n.props) out += " " + key + "=" + lit(value);
    out += ")";
  }
  out += ")";
  if (q.where_clause) out += " where " + dump(*q.where_clause);
  out += q.distinct ? " return distinct(" : " return(";
  for (size_t i = 0; i < q.returns.size(); ++i) {
    const ReturnItem& r = q.returns[i];
    if (i > 0) out += ", ";
    // count(*) has "*" as its base. Otherwise the base is the variable plus an optional ".prop",
    // wrapped in the aggregate name when there is one.
    std::string base = r.count_star ? "*" : r.var + (r.prop ? "." + *r.prop : "");
    out += r.agg ? std::string(agg_name(*r.agg)) + "(" + base + ")" : base;
    if (r.alias) out += " as " + *r.alias;
  }
  out += ")";
  if (!q.order_by.empty()) {
    out += " order(";
    for (size_t i = 0; i < q.order_by.size(); ++i) {
      const OrderItem& o = q.order_by[i];
      // Every order item prints its direction, so an item given without one shows as "asc".
      out += (i ? ", " : "") + o.var + (o.prop ? "." + *o.prop : "") + (o.desc ? " desc" : " asc");
    }
    out += ")";
  }
  if (q.skip) out += " skip(" + std::to_string(*q.skip) + ")";
  if (q.limit) out += " limit(" + std::to_string(*q.limit) + ")";
  return out;
}

// Each row must parse, and its dump must match the expected tree. "MATCH () RETURN n" parses even
// though n names no pattern node, so names are not resolved at this stage. A sign before a number
// in a property map folds into the literal (Int(-5)), even though the lexer yields Dash then Int.
// A boolean word followed by a dot, as in tRuE.x, is read as a variable with a property.
TEST(Parser, BuildsTheTree) {
  const struct { std::string_view text, tree; } cases[] = {
      {"MATCH (p:Product) RETURN p", "match(node(p Product)) return(p)"},
      {"match (p:Product) return p", "match(node(p Product)) return(p)"},
      {"MATCH () RETURN n", "match(node(_)) return(n)"},
      {"MATCH (a:Product)-[:Offers|Brand]->(b) RETURN b",
       "match(node(a Product) -[Offers|Brand]-> node(b)) return(b)"},
      {"MATCH (a)<-[:Offers]-(b) RETURN a", "match(node(a) <-[Offers]- node(b)) return(a)"},
      {"MATCH (a)-->(b)<--(c)-[]->(d) RETURN a",
       "match(node(a) -[]-> node(b) <-[]- node(c) -[]-> node(d)) return(a)"},
      {"MATCH (p {name: 'Kettle', n: -5, f: -2.5, b: TRUE, n: 1}) RETURN p",
       "match(node(p name=Str(\"Kettle\") n=Int(-5) f=Float(-2.5) b=Bool(true) n=Int(1))) return(p)"},
      {"MATCH (:Offer {sku: 'x'}) RETURN count(*)",
       "match(node(_ Offer sku=Str(\"x\"))) return(count(*))"},
      // Keywords are not reserved where a name is expected.
      {"MATCH (match:Brand) RETURN match.where AS return",
       "match(node(match Brand)) return(match.where as return)"},
      {"MATCH (`my var`) RETURN `my var`.`a b`", "match(node(my var)) return(my var.a b)"},
      // Precedence: OR < AND < NOT < suffixes; chains associate to the left.
      {"MATCH (n) WHERE NOT n.a = 1 AND n.b = 2 RETURN n",
       "match(node(n)) where (NOT((n.a = Int(1))) AND (n.b = Int(2))) return(n)"},
      {"MATCH (n) WHERE n.a = 1 OR n.b = 2 OR n.c = 3 RETURN n",
       "match(node(n)) where (((n.a = Int(1)) OR (n.b = Int(2))) OR (n.c = Int(3))) return(n)"},
      {"MATCH (n) WHERE n.a = 1 OR n.b = 2 AND n.c = 3 RETURN n",
       "match(node(n)) where ((n.a = Int(1)) OR ((n.b = Int(2)) AND (n.c = Int(3)))) return(n)"},
      {"MATCH (n) WHERE (n.a = 1 OR n.b = 2) and n.c <> 'x' RETURN n",
       "match(node(n)) where (((n.a = Int(1)) OR (n.b = Int(2))) AND (n.c <> Str(\"x\"))) return(n)"},
      {"MATCH (n) WHERE NOT NOT n.a RETURN n", "match(node(n)) where NOT(NOT(n.a)) return(n)"},
      {"MATCH (n) WHERE n.a < n.b AND n.c <= 2.5 AND n.d > 0 AND n.e >= 1 RETURN n",
       "match(node(n)) where ((((n.a < n.b) AND (n.c <= Float(2.5))) AND (n.d > Int(0))) AND "
       "(n.e >= Int(1))) return(n)"},
      {"MATCH (n) WHERE n.a = (n.b) RETURN n", "match(node(n)) where (n.a = n.b) return(n)"},
      {"MATCH (n) WHERE true RETURN n", "match(node(n)) where Bool(true) return(n)"},
      {"MATCH (n) WHERE tRuE.x RETURN n", "match(node(n)) where tRuE.x return(n)"},
      {"MATCH (n) WHERE 'x' RETURN n", "match(node(n)) where Str(\"x\") return(n)"},
      // Suffixes.
      {"MATCH (n) WHERE n.name IS NULL RETURN n", "match(node(n)) where IsNull(n.name) return(n)"},
      {"MATCH (n) WHERE n.name is not null RETURN n",
       "match(node(n)) where IsNotNull(n.name) return(n)"},
      {"MATCH (n) WHERE n.name STARTS WITH 'a' OR n.name ENDS WITH 'b' RETURN n",
       "match(node(n)) where (StartsWith(n.name, \"a\") OR EndsWith(n.name, \"b\")) return(n)"},
      {"MATCH (n) WHERE n.name CONTAINS 'KETTLE' AND n.name FUZZY 'ketle' RETURN n",
       "match(node(n)) where (Contains(n.name, \"KETTLE\") AND Fuzzy(n.name, \"ketle\")) return(n)"},
      {"MATCH (n) WHERE n.price IN [-5, 2.5, 'a', false] RETURN n",
       "match(node(n)) where In(n.price, [Int(-5), Float(2.5), Str(\"a\"), Bool(false)]) return(n)"},
      {"MATCH (n) WHERE n.x IN [] RETURN n", "match(node(n)) where In(n.x, []) return(n)"},
      {"MATCH (n) WHERE n.name =~ '(?i)TABLE' RETURN n",
       "match(node(n)) where Regex(n.name, \"(?i)TABLE\") return(n)"},
      {"MATCH (n) WHERE NOT n.name IS NULL RETURN n",
       "match(node(n)) where NOT(IsNull(n.name)) return(n)"},
      // Return items.
      {"MATCH (n) RETURN count(*)", "match(node(n)) return(count(*))"},
      {"MATCH (n) RETURN COUNT(n.x) AS c", "match(node(n)) return(count(n.x) as c)"},
      {"MATCH (n) RETURN Min(n.x), max(n), SUM(n.y), avg(n.z)",
       "match(node(n)) return(min(n.x), max(n), sum(n.y), avg(n.z))"},
      {"MATCH (n) RETURN sum", "match(node(n)) return(sum)"},
      {"MATCH (n) RETURN sum.x AS total", "match(node(n)) return(sum.x as total)"},
      {"MATCH (n) RETURN DISTINCT n.brand, n", "match(node(n)) return distinct(n.brand, n)"},
      // Tail clauses.
      {"MATCH (n) RETURN n.name AS nm ORDER BY nm", "match(node(n)) return(n.name as nm) order(nm asc)"},
      {"MATCH (n) RETURN n ORDER BY n.price DESC, n.name, n ASC",
       "match(node(n)) return(n) order(n.price desc, n.name asc, n asc)"},
      {"MATCH (n) RETURN n SKIP 1 LIMIT 2", "match(node(n)) return(n) skip(1) limit(2)"},
      {"MATCH (n) WHERE n.price > -5 AND n.x <= -2.5 RETURN n",
       "match(node(n)) where ((n.price > Int(-5)) AND (n.x <= Float(-2.5))) return(n)"},
      {"MATCH (n) RETURN n SKIP 9223372036854775807",
       "match(node(n)) return(n) skip(9223372036854775807)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = parse(c.text);
    // A failed parse stops the row and prints the parser's message.
    ASSERT_TRUE(q.ok()) << q.error().message();
    EXPECT_EQ(dump(*q), c.tree);
  }
}

// Parser errors give a 1-based line and column, and columns count characters rather than bytes. In
// the last row the string starts at byte 29, but the two-byte é before it makes that column 29,
// not 30. In "MATCH (p:) RETURN p" the ')' is at offset 9, so column 10. Errors raised by the
// lexer keep its bare "at N" offset, input that stops early reports "the end of the query", and
// long trailing text is cut and marked with "...".
TEST(Parser, RejectsWithExactMessages) {
  const struct { std::string_view text, message; } cases[] = {
      {"", "query must start with MATCH"},
      {"  ", "query must start with MATCH"},
      {"RETURN n", "query must start with MATCH"},
      {"(n) RETURN n", "query must start with MATCH"},
      {"MATCH", "expected '(' but found the end of the query"},
      {"MATCH (n) RETURN n;", "unexpected char ';' at 18"},
      {"MATCH (p:product) RETURN p", "unknown node label :product"},
      {"MATCH (p:) RETURN p", "expected an identifier but found ')' at line 1, column 10"},
      {"MATCH (a:Product:Offer) RETURN a", "expected ')' but found ':' at line 1, column 17"},
      {"MATCH (a {}) RETURN a", "expected an identifier but found '}' at line 1, column 11"},
      {"MATCH (a {x 1}) RETURN a", "expected ':' but found '1' at line 1, column 13"},
      {"MATCH (a {x: 1) RETURN a", "expected '}' but found ')' at line 1, column 15"},
      {"MATCH (a)-[:Offers]-(b) RETURN a", "expected '->' to end the relationship but found '-' at line 1, column 20"},
      {"MATCH (a)<-[:Offers]->(b) RETURN a", "expected '-' to end the relationship but found '->' at line 1, column 21"},
      {"MATCH (a)-", "expected '->' to end the relationship but found the end of the query"},
      {"MATCH (a)-[:Offer]->(b) RETURN a", "unknown rel type :Offer"},
      {"MATCH (a)-[:Offers|:Brand]->(b) RETURN a", "expected an identifier but found ':' at line 1, column 20"},
      {"MATCH (a)-[r:Offers]->(b) RETURN b", "expected ']' but found 'r' at line 1, column 12"},
      {"MATCH (a)-[*]->(b) RETURN b", "expected ']' but found '*' at line 1, column 12"},
      // A condition as a value is the general dialect's (general_parser.h).
      {"MATCH (p) WHERE (p.count = 3) = true RETURN p", "a condition is not a value here but found '=' at line 1, column 31"},
      {"MATCH (p) WHERE (p.count = 3) IS NULL RETURN p", "a condition is not a value here but found 'IS' at line 1, column 31"},
      {"MATCH (a), (b) RETURN a", "expected RETURN but found ',' at line 1, column 10"},
      {"MATCH (a)", "expected RETURN but found the end of the query"},
      {"MATCH (n) WHERE n.a < n.b < n.c RETURN n", "expected RETURN but found '<' at line 1, column 27"},
      {"MATCH (n) WHERE", "expected an expression but found the end of the query"},
      {"MATCH (n) WHERE n.name = null RETURN n", "expected '.' but found 'RETURN' at line 1, column 31"},
      {"MATCH (n) WHERE n RETURN n", "expected '.' but found 'RETURN' at line 1, column 19"},
      {"MATCH (n) WHERE f(n.name) = 'x' RETURN n", "expected '.' but found '(' at line 1, column 18"},
      {"MATCH (n) WHERE (n.a = 1 RETURN n", "expected ')' but found 'RETURN' at line 1, column 26"},
      {"MATCH (n) WHERE n.name STARTS WITH 5 RETURN n", "expected a string but found '5' at line 1, column 36"},
      {"MATCH (n) WHERE n.name CONTAINS true RETURN n", "expected a string but found 'true' at line 1, column 33"},
      {"MATCH (n) WHERE n.name FUZZY -2.5 RETURN n", "expected a string but found '-' at line 1, column 30"},
      {"MATCH (n) WHERE n.name STARTS 'x' RETURN n", "expected WITH after STARTS"},
      {"MATCH (n) WHERE n.name ENDS 'x' RETURN n", "expected WITH after ENDS"},
      {"MATCH (n) WHERE n.name IS 'x' RETURN n", "expected NULL after IS [NOT]"},
      {"MATCH (n) WHERE n.name IS NOT RETURN n", "expected NULL after IS [NOT]"},
      {"MATCH (n) WHERE n.name =~ '(' RETURN n", "invalid regex in =~ : missing ): ("},
      {"MATCH (n) WHERE n.name =~ 'a(?=b)' RETURN n", "invalid regex in =~ : invalid perl operator: (?="},
      {"MATCH (n) WHERE n.x IN [a] RETURN n", "expected a literal value but found 'a' at line 1, column 25"},
      {"MATCH (n) WHERE n.x IN [(] RETURN n", "expected a literal value but found '(' at line 1, column 25"},
      {"MATCH (n) WHERE n.x IN [-'a'] RETURN n", "expected a number after '-' but found 'a' at line 1, column 26"},
      {"MATCH (n) WHERE n.x IN [1 RETURN n", "expected ']' but found 'RETURN' at line 1, column 27"},
      {"MATCH (n) WHERE n.x IN 1 RETURN n", "expected '[' but found '1' at line 1, column 24"},
      {"MATCH (n {a: b}) RETURN n", "expected a literal value but found 'b' at line 1, column 14"},
      {"MATCH (n {a:", "expected a literal value but found the end of the query"},
      {"MATCH (n) RETURN", "expected an identifier but found the end of the query"},
      {"MATCH (n) RETURN n,", "expected an identifier but found the end of the query"},
      {"MATCH (n) RETURN DISTINCT", "expected an identifier but found the end of the query"},
      {"MATCH (n) RETURN n AS", "expected an identifier but found the end of the query"},
      {"MATCH (n) RETURN n.", "expected an identifier but found the end of the query"},
      {"MATCH (n) RETURN min(*)", "expected an identifier but found '*' at line 1, column 22"},
      {"MATCH (n) RETURN count(n.x", "expected ')' but found the end of the query"},
      {"MATCH (n) RETURN count(*", "expected ')' but found the end of the query"},
      {"MATCH (n) RETURN n ORDER n.price", "expected BY after ORDER"},
      {"MATCH (n) RETURN n ORDER BY", "expected an identifier but found the end of the query"},
      {"MATCH (n) RETURN n LIMIT -1", "LIMIT expects a non-negative integer but found '-' at line 1, column 26"},
      {"MATCH (n) RETURN n LIMIT 2.5", "LIMIT expects a non-negative integer but found '2.5' at line 1, column 26"},
      {"MATCH (n) RETURN n SKIP", "SKIP expects a non-negative integer but found the end of the query"},
      {"MATCH (n) RETURN n SKIP 1 LIMIT x", "LIMIT expects a non-negative integer but found 'x' at line 1, column 33"},
      // Text after a complete query is refused, not dropped with what follows.
      {"MATCH (n) RETURN n LIMIT 3 garbage (", "unexpected text after the end of the query: 'garbage' at line 1, column 28"},
      {"MATCH (n) RETURN n LIMIT 5 SKIP 2", "unexpected text after the end of the query: 'SKIP' at line 1, column 28"},
      {"MATCH (n) RETURN n.name { x } LIMIT 1", "unexpected text after the end of the query: '{' at line 1, column 25"},
      {"MATCH (n)\nRETURN n )))", "unexpected text after the end of the query: ')' at line 2, column 10"},
      {"MATCH (n) RETURN n AS x y", "unexpected text after the end of the query: 'y' at line 1, column 25"},
      {"MATCH (n {k: 'é'}) RETURN n 'überlang-und-noch-viel-länger-als-vierzig-bytes'",
       "unexpected text after the end of the query: 'überlang-und-noch-viel-länger-als-vie... at line 1, column 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = parse(c.text);
    // On an unexpected success, the dumped tree is printed to show what was accepted.
    ASSERT_FALSE(q.ok()) << dump(*q);
    EXPECT_EQ(q.error().message(), c.message);
  }
}

// The plan compiles each =~ pattern into one RE2 matcher. Matching is an unanchored search, so
// 'lamp' finds "Table lamp" and '^lamp$' does not. (?i) makes 'TABLE' case-insensitive, and '^ö.$'
// accepting "öé" shows the pattern runs on UTF-8 characters.
TEST(Parser, CompilesRegexOnceForUnanchoredUtf8Search) {
  auto q = parse("MATCH (n) WHERE n.a =~ 'lamp' AND n.b =~ '^lamp$' AND n.c =~ '(?i)TABLE' "
                 "AND n.d =~ '^ö.$' RETURN n");
  ASSERT_TRUE(q.ok()) << q.error().message();
  Result<Plan> plan = make_plan(*q);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  std::vector<const re2::RE2*> re;
  const BoundExpr* e = &*plan->where;
  // The AND chain leans left, so the last condition is the top's right operand. Prepending each
  // right operand, then the leftmost leaf, leaves re in source order.
  while (auto* infix = std::get_if<BoundExpr::Infix>(&e->v)) {
    re.insert(re.begin(), std::get<BoundExpr::Regex>(infix->rhs->v).matcher.get());
    e = infix->lhs.get();
  }
  re.insert(re.begin(), std::get<BoundExpr::Regex>(e->v).matcher.get());
  ASSERT_EQ(re.size(), 4u);
  EXPECT_TRUE(re2::RE2::PartialMatch("Table lamp", *re[0]));
  EXPECT_FALSE(re2::RE2::PartialMatch("Table lamp", *re[1]));
  EXPECT_TRUE(re2::RE2::PartialMatch("Table lamp", *re[2]));
  EXPECT_FALSE(re2::RE2::PartialMatch("table", *re[0]));
  EXPECT_TRUE(re2::RE2::PartialMatch("öé", *re[3]));  // "." is one character, not one byte
}

// Concatenates n copies of s; n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The first six rows never finish their expression, yet they must end with the depth error, not an
// end-of-query error or a crash. The remaining pairs sit on either side of the bound: 998 NOTs or
// 998 chained ORs pass and 999 fail, while 1000 parentheses pass and 1001 fail.
TEST(Parser, BoundsNestingWithoutExhaustingTheStack) {
  const std::string deep = "expression nested too deeply (more than 1000 levels of parentheses, "
                           "NOT or AND/OR operands)";
  // "n.a = 1" is two levels; each NOT, parenthesis or chained operand adds one.
  const struct { std::string text; bool ok; } cases[] = {
      {"MATCH (n) WHERE " + repeat("(", 100000), false},
      {"MATCH (n) WHERE " + repeat("NOT ", 100000), false},
      {"MATCH (n) WHERE n.a = 1" + repeat(" AND n.a = 1", 100000) + " RETURN n", false},
      {"MATCH (n) WHERE n.a = 1" + repeat(" OR n.a = 1", 100000) + " RETURN n", false},
      {"MATCH (n) WHERE " + repeat("NOT (", 60000) + "n.a" + repeat(")", 60000) + " RETURN n", false},
      {"MATCH (n) WHERE n.a = " + repeat("(", 100000), false},
      {"MATCH (n) WHERE " + repeat("NOT ", 998) + "n.a = 1 RETURN n", true},
      {"MATCH (n) WHERE " + repeat("NOT ", 999) + "n.a = 1 RETURN n", false},
      {"MATCH (n) WHERE n.a = 1" + repeat(" OR n.a = 1", 998) + " RETURN n", true},
      {"MATCH (n) WHERE n.a = 1" + repeat(" OR n.a = 1", 999) + " RETURN n", false},
      {"MATCH (n) WHERE " + repeat("(", 1000) + "n.a = 1" + repeat(")", 1000) + " RETURN n", true},
      {"MATCH (n) WHERE " + repeat("(", 1001) + "n.a = 1" + repeat(")", 1001) + " RETURN n", false},
  };
  for (const auto& c : cases) {
    // Only the first 40 bytes go into the trace, since the inputs run to 100000 repeats.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto q = parse(c.text);
    if (c.ok) {
      EXPECT_TRUE(q.ok()) << q.error().message();
    } else {
      ASSERT_FALSE(q.ok());
      EXPECT_EQ(q.error().message(), deep);
    }
  }
}

// A thread with a small stack (Python's threading.stack_size) reaches its
// stack's end long before the depth bound: parsing must stop with an error.
TEST(Parser, StopsNestingBeforeASmallThreadStackRunsOut) {
  // Carries the input into the thread and the result back out, because the pthread entry point
  // takes a single void*.
  struct Job {
    std::string text;
    std::string outcome;
  };
  Job jobs[] = {
      {"MATCH (n) WHERE " + repeat("(", 900) + "n.a = 1" + repeat(")", 900) + " RETURN n", ""},
      {"MATCH (n) WHERE " + repeat("NOT ", 990) + "n.a = 1 RETURN n", ""},
      {"MATCH (n) WHERE ((n.a = 1)) RETURN n", ""},
  };
  // Each job runs alone on a thread with a 128 KiB stack, and the thread is joined before the
  // job's outcome is read, so the join orders the write before the read.
  for (Job& job : jobs) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // needs.
    auto run = [](void* arg) -> void* {
      auto* j = static_cast<Job*>(arg);
      auto q = parse(j->text);
      j->outcome = q.ok() ? "ok" : q.error().message();
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
  }
  // 900 parentheses and 990 NOTs are under the depth bound, yet on this stack both fail with the
  // stack message. Meanwhile the shallow query still parses, so the stack check works apart from
  // the fixed bound.
  EXPECT_EQ(jobs[0].outcome, "expression nested too deeply for the calling thread's stack");
  EXPECT_EQ(jobs[1].outcome, "expression nested too deeply for the calling thread's stack");
  EXPECT_EQ(jobs[2].outcome, "ok");
}

}  // namespace
}  // namespace vyr::query
