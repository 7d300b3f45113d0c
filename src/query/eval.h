// Expressions as the general road evaluates them over rows: the compiled
// tree (variables as row slots, parameters as values, constant patterns
// compiled once), Cypher's evaluation with null going through, and WHERE's
// two-valued reading of it. Evaluation recurses along the tree, whose depth
// the general parser bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "query/general_ast.h"
#include "query/plan.h"
#include "query/props.h"
#include "query/value.h"

namespace re2 {
class RE2;
}

namespace vyr::query::rows {

// One value per variable slot of the query.
using Row = std::vector<Value>;

enum class Fn : uint8_t {
  ToLower, ToUpper, Trim, LTrim, RTrim, Size, Substring, Replace, Split, Coalesce, ToInteger, ToFloat,
  ToString, Round, Abs, Id, Labels, Type, Keys, Properties, StartNode, EndNode, Head, Last, Range, Reverse,
  Left, Right, Ceil, Floor, Sqrt, Sign,
};

// A compiled expression: variables resolved to row slots, parameters to
// values, patterns compiled once where they are constants.
struct CExpr {
  enum class K : uint8_t { Const, Slot, Prop, Op, Call, List, Map, Index, Slice, Case };
  K k = K::Const;
  GOp op = GOp::Eq;
  Fn fn = Fn::ToLower;
  Value constant;
  int32_t slot = -1;
  std::string_view key;                // Prop: the plan's own copy
  const PropColumn* column = nullptr;  // Prop of a node slot of one label
  std::vector<CExpr> args;
  std::vector<std::string> keys;       // Map
  bool has_subject = false, has_else = false;
  int32_t all_props_of = -1;           // Map of a projection with .*: the variable's slot
  std::shared_ptr<const re2::RE2> regex;
  std::shared_ptr<const PreparedPattern> pattern;
};

// What an evaluation reads and where it puts its first error: a failing
// evaluation yields null and sets `error`, which the operators check.
struct Ctx {
  const GraphView& g;
  PropReader& props;
  std::string lowered, lowered2;
  std::optional<Error> error;

  Value fail(std::string m) {
    if (!error) error = Error(std::move(m));
    return Value();
  }
};

Value eval(Ctx& c, const CExpr& e, const Row& row);
// WHERE's reading: a condition over a missing value is false, and NOT of it
// true; any value other than null and false holds.
bool test(Ctx& c, const CExpr& e, const Row& row);
// How many of the AND/OR-joined conditions hold (the first road's ranking),
// and whether that count can tell rows apart (an OR among them).
uint32_t score(Ctx& c, const CExpr& e, const Row& row);
bool ranks(const CExpr& e);

// A property of node idx (the column when it answers), and all of them:
// the name, then the JSON members.
Value node_prop(Ctx& c, uint32_t idx, std::string_view key, const PropColumn* column);
Map node_properties(Ctx& c, uint32_t idx);

}  // namespace vyr::query::rows
