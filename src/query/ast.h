// The syntax tree of one query: a single MATCH path, an optional WHERE
// expression, the RETURN items and the ORDER BY / SKIP / LIMIT tail.
//
// Everything the executor needs to know statically is settled by the parser:
// labels and relationship types are schema codes, and every =~ pattern is
// compiled once, string patterns are lowered and IN lists hashed once
// (prepare, plan.h). A query written with `$name` parameters is complete only
// once bind() (plan.h) has put their values in. A Query owns all its parts
// (children are boxed), is move-only, and is read-only after parsing and
// binding, so one tree may be evaluated from several threads at once (a
// compiled RE2 is safe for concurrent matching).
//
// The parser bounds the depth of every expression tree, so recursive walks
// over an Expr (evaluation, destruction) stay shallow.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/graph.h"

namespace re2 {
class RE2;
}

namespace vyr::query {

// A `$name` where a literal may stand, until bind() puts the parameter's
// value in its place. Only a parse that admits parameters produces one.
struct ParamRef {
  std::string name;
  friend bool operator==(const ParamRef&, const ParamRef&) = default;
};

// A parameter bound to None: equal to nothing, compared with nothing.
struct NullLiteral {
  friend bool operator==(NullLiteral, NullLiteral) = default;
};

// Alternatives in declared order: Int, Float, Str, Bool, then the two that
// only parameters bring: Null (a bound None) and Param (not yet bound).
struct Literal {
  std::variant<int64_t, double, std::string, bool, NullLiteral, ParamRef> v;

  bool is_int() const { return v.index() == 0; }
  bool is_float() const { return v.index() == 1; }
  bool is_str() const { return v.index() == 2; }
  bool is_bool() const { return v.index() == 3; }
  bool is_null() const { return v.index() == 4; }
  bool is_param() const { return v.index() == 5; }
};

enum class BinOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, And, Or };
enum class StrOp : uint8_t { StartsWith, Contains, EndsWith, Fuzzy };

struct Expr;
struct PreparedPattern;  // plan.h
struct PreparedIn;       // plan.h
struct PropColumn;       // columns.h
struct LoweredNames;     // columns.h

// The variants of an Expr; reach them as Expr::Infix, Expr::Not, ...
// (declared outside Expr so that their default member initializers are
// usable while Expr is still incomplete).
namespace expr {
struct Infix {
  std::unique_ptr<Expr> lhs;
  BinOp op = BinOp::Eq;
  std::unique_ptr<Expr> rhs;
};
struct Not {
  std::unique_ptr<Expr> operand;
};
struct Prop {
  std::string var;
  std::string key;
  // The node pattern `var` names, as resolve_var would find it, filled in
  // by the parser once the whole query is read: NOT_RESOLVED until then,
  // NO_PATTERN when no pattern carries the variable.
  static constexpr int32_t NOT_RESOLVED = -2;
  static constexpr int32_t NO_PATTERN = -1;
  int32_t position = NOT_RESOLVED;
  // Set by an open graph for one execution (columns.h): the cached column
  // of this key over the pattern's label, and (key "name") the lowered names.
  const PropColumn* column = nullptr;
  const LoweredNames* lowered_names = nullptr;
};
struct Lit {
  Literal value;
};
struct StrPred {
  std::unique_ptr<Expr> lhs;
  StrOp op = StrOp::Contains;
  std::string pattern_text;
  // Set when the pattern is a parameter: its name until bind() copies the
  // value into pattern_text; a None value makes the predicate false.
  std::optional<std::string> param;
  bool null_pattern = false;
  // The lower-cased pattern and its searcher, made once per query (prepare);
  // without it the pattern is lowered at each evaluation.
  std::shared_ptr<const PreparedPattern> prepared;
};
struct IsNull {
  std::unique_ptr<Expr> operand;
  bool want_null = true;
};
struct In {
  std::unique_ptr<Expr> lhs;
  std::vector<Literal> items;
  // `x IN $name`: the list parameter, whose items bind() puts in `items`.
  std::optional<std::string> list_param;
  // Hash sets over the items, made once per query for long lists (prepare).
  std::shared_ptr<const PreparedIn> prepared;
};
struct Regex {
  std::unique_ptr<Expr> lhs;
  // Compiled at parse time (UTF-8, case-sensitive unless the pattern says
  // otherwise); searched unanchored. Never null in a tree without
  // parameters.
  std::shared_ptr<const re2::RE2> matcher;
  std::string pattern_text;  // as written, for dumps
  // A parameter pattern: compiled by bind(); null when bound to None, which
  // makes the match false.
  std::optional<std::string> param;
};
}  // namespace expr

// Alternatives in declared order: Infix, Not, Prop, Lit, StrPred, IsNull, In,
// Regex. Operands of comparisons and predicates are themselves Exprs, but only
// a Prop or a Lit yields a value there. A Regex's matcher is null only while
// it waits for its parameter, or when that parameter is None.
struct Expr {
  using Infix = expr::Infix;
  using Not = expr::Not;
  using Prop = expr::Prop;
  using Lit = expr::Lit;
  using StrPred = expr::StrPred;
  using IsNull = expr::IsNull;
  using In = expr::In;
  using Regex = expr::Regex;

  std::variant<Infix, Not, Prop, Lit, StrPred, IsNull, In, Regex> v;
};

struct NodePat {
  std::optional<std::string> var;
  std::vector<NodeKind> labels;  // any of these; empty means any kind
  std::vector<std::pair<std::string, Literal>> props;  // all must hold, in source order
};

// Joins nodes[i] and nodes[i + 1] of its Pattern. Not incoming: an edge stored
// from nodes[i] to nodes[i + 1] (written -[...]->); incoming: stored from
// nodes[i + 1] to nodes[i] (written <-[...]-).
struct RelPat {
  std::vector<RelType> types;  // any of these; empty means any type
  bool incoming = false;
};

struct Pattern {
  std::vector<NodePat> nodes;  // at least one
  std::vector<RelPat> rels;    // nodes.size() - 1 entries
};

enum class AggFn : uint8_t { Count, Min, Max, Sum, Avg };

// The lower-case name, also used to build column names ("avg(p.price)").
inline std::string_view agg_name(AggFn f) {
  switch (f) {
    case AggFn::Count: return "count";
    case AggFn::Min: return "min";
    case AggFn::Max: return "max";
    case AggFn::Sum: return "sum";
    case AggFn::Avg: return "avg";
  }
  return "count";
}

struct ReturnItem {
  std::string var;  // empty for count(*)
  std::optional<std::string> prop;
  std::optional<std::string> alias;
  bool count_star = false;
  std::optional<AggFn> agg;
};

struct OrderItem {
  std::string var;
  std::optional<std::string> prop;
  bool desc = false;
};

struct Query {
  Pattern pattern;
  std::optional<Expr> where_clause;
  bool distinct = false;
  std::vector<ReturnItem> returns;  // at least one, in source order
  std::vector<OrderItem> order_by;
  std::optional<uint64_t> skip;
  std::optional<uint64_t> limit;
  // SKIP $name / LIMIT $name, until bind() sets skip / limit.
  std::optional<std::string> skip_param;
  std::optional<std::string> limit_param;
  // Whether the tree still holds `$name` slots (bind() clears it).
  bool has_params = false;
};

}  // namespace vyr::query
