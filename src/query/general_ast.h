// The syntax tree of the general dialect: a chain of clauses (MATCH,
// OPTIONAL MATCH, UNWIND, WITH, RETURN) whose values are full expressions.
// Queries of the first dialect (one MATCH path, a WHERE of conditions,
// RETURN of variables, properties and plain aggregates) keep their own tree
// (ast.h) and road; this one serves every query that needs more
// (general_parser.h says which road a text takes).
//
// Like ast.h it holds only what the text says: labels and relationship
// types are schema codes, `$name` parameters stay names. A GQuery owns all
// of its parts and is move-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "query/ast.h"

namespace vyr::query {

struct GExpr;
using GExprPtr = std::unique_ptr<GExpr>;

enum class GOp : uint8_t {
  // boolean
  Or, Xor, And, Not,
  // comparison
  Eq, Ne, Lt, Le, Gt, Ge,
  // arithmetic
  Add, Sub, Mul, Div, Mod, Neg,
  // suffix predicates (rhs is the pattern, or the list for In)
  StartsWith, EndsWith, Contains, Fuzzy, Regex, In, IsNull, IsNotNull,
};

struct GExpr {
  enum class Kind : uint8_t {
    Literal,   // lit (never a ParamRef; parameters are Param)
    Param,     // name
    Var,       // name
    Prop,      // args[0] . name
    Op,        // op over args (one or two)
    Call,      // name (lower-cased) over args; distinct for aggregates
    CountStar, // count(*)
    List,      // args
    Map,       // keys[i] : args[i]
    Index,     // args[0] [ args[1] ]
    Slice,     // args[0] [ args[1] .. args[2] ], either bound may be absent (null)
    Case,      // args: [subject?] (when, then)* [else?]; see has_subject / has_else
    MapProjection,  // name { .key, key: expr, .* }: keys[i] with args[i] (null for .key), all_props for .*
  };
  Kind kind = Kind::Literal;
  GOp op = GOp::Eq;
  Literal lit;
  std::string name;
  std::vector<GExprPtr> args;
  std::vector<std::string> keys;
  bool distinct = false;
  bool has_subject = false;
  bool has_else = false;
  bool all_props = false;
  // Where the expression lies in the text, as byte offsets [begin, end):
  // a projection without alias is named by its text as written.
  uint32_t begin = 0, end = 0;
};

struct GNodePat {
  std::optional<std::string> var;
  std::vector<NodeKind> labels;  // any of these; empty means any kind
  std::vector<std::pair<std::string, GExprPtr>> props;
};

struct GRelPat {
  std::optional<std::string> var;
  std::vector<RelType> types;  // any of these; empty means any type
  bool incoming = false;       // written <-[...]-
  bool undirected = false;     // written -[...]-
  // Variable length: hops from min_hops to max_hops (both 1 for a plain one).
  bool var_length = false;
  uint32_t min_hops = 1, max_hops = 1;
};

struct GPattern {
  std::optional<std::string> path_var;  // unsupported; kept for the message
  std::vector<GNodePat> nodes;
  std::vector<GRelPat> rels;
};

struct GItem {
  GExprPtr expr;
  std::optional<std::string> alias;
  std::string text;  // as written, for the column name
};

struct GOrder {
  GExprPtr expr;
  bool desc = false;
};

struct GProjection {
  bool distinct = false;
  bool star = false;  // WITH * / RETURN *
  std::vector<GItem> items;
  std::vector<GOrder> order_by;
  GExprPtr skip, limit;
  GExprPtr where;  // WITH ... WHERE
};

struct GClause {
  enum class Kind : uint8_t { Match, OptionalMatch, Unwind, With, Return };
  Kind kind = Kind::Match;
  std::vector<GPattern> patterns;  // Match
  GExprPtr where;                  // Match
  GExprPtr unwind;                 // Unwind
  std::string alias;               // Unwind
  GProjection projection;          // With, Return
};

struct GQuery {
  std::vector<GClause> clauses;  // the last one a Return
};

}  // namespace vyr::query
