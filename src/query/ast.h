// The syntax tree of one query as written: a single MATCH path, an optional
// WHERE expression, the RETURN items and the ORDER BY / SKIP / LIMIT tail.
//
// It holds what the text says and nothing worked out from it: labels and
// relationship types are schema codes (the parser checks them), `$name`
// parameters stay names, =~ patterns stay texts. Resolving variables,
// binding parameters, compiling patterns and choosing caches is the plan's
// job (plan.h), which reads the tree and never writes it. A Query owns all
// its parts (children are boxed) and is move-only.
//
// The parser bounds the depth of every expression tree, so recursive walks
// over an Expr (destruction, the plan's translation) stay shallow.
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
};
struct Lit {
  Literal value;
};
struct StrPred {
  std::unique_ptr<Expr> lhs;
  StrOp op = StrOp::Contains;
  std::string pattern_text;
  // Set when the pattern is a parameter (pattern_text is then empty).
  std::optional<std::string> param;
};
struct IsNull {
  std::unique_ptr<Expr> operand;
  bool want_null = true;
};
struct In {
  std::unique_ptr<Expr> lhs;
  std::vector<Literal> items;
  // `x IN $name`: the list parameter (items is then empty).
  std::optional<std::string> list_param;
};
struct Regex {
  std::unique_ptr<Expr> lhs;
  std::string pattern_text;  // as written; the parser has checked it compiles
  // A parameter pattern (pattern_text is then empty).
  std::optional<std::string> param;
};
}  // namespace expr

// Alternatives in declared order: Infix, Not, Prop, Lit, StrPred, IsNull, In,
// Regex. Operands of comparisons and predicates are themselves Exprs, but only
// a Prop or a Lit yields a value there.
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
  // SKIP $name / LIMIT $name (skip / limit are then unset).
  std::optional<std::string> skip_param;
  std::optional<std::string> limit_param;
  // Whether the text holds `$name` parameters anywhere.
  bool has_params = false;
  // Where the MATCH path and the WHERE expression lie in the text, as byte
  // offsets [begin, end) (the WHERE span is empty without WHERE).
  std::pair<uint32_t, uint32_t> pattern_span{0, 0};
  std::pair<uint32_t, uint32_t> where_span{0, 0};
};

}  // namespace vyr::query
