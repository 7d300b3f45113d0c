// Predicates: whether a WHERE expression holds for one match, with two-valued
// logic (a comparison involving a missing value is false, and NOT makes it
// true), case-insensitive string predicates under full Unicode lower-casing,
// and FUZZY, which holds as soon as the text shares two consecutive
// characters with the pattern.
//
// The tree evaluated is the plan's bound one (plan.h): string patterns
// lowered, long IN lists hashed and regexes compiled once per query.
//
// Everything here is stateless apart from the Execution it is given, through
// whose reader property operands are read and whose scratch it reuses; any
// number of threads may evaluate one plan at once, each in its own Execution.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/graph.h"
#include "query/ast.h"
#include "query/execution.h"
#include "query/matches.h"
#include "query/plan.h"
#include "query/props.h"
#include "query/text.h"
#include "query/value.h"

namespace vyr::query {

// The value of an expression standing for data: a Prop's property (Null when
// no node pattern carries its variable) or a Lit's constant; Null for every
// other expression. The view borrows from the graph, the reader or `e`.
PropView eval_scalar_view(Execution& ex, const BoundExpr& e, Binding b);

// While one lives, property reads through the node patterns in `positions`
// are provisional in `ex` (eval_scalar_view, project_at).
class ProvisionalReads {
 public:
  ProvisionalReads(Execution& ex, uint64_t positions) : ex_(ex), saved_(ex.provisional) { ex.provisional = positions; }
  ~ProvisionalReads() { ex_.provisional = saved_; }
  ProvisionalReads(const ProvisionalReads&) = delete;
  ProvisionalReads& operator=(const ProvisionalReads&) = delete;

 private:
  Execution& ex_;
  uint64_t saved_;
};

// What RETURN or ORDER BY reads of the node at pattern position `pos`: the
// node itself without a key, else its property.
PropView project_at(Execution& ex, Binding b, size_t pos, const std::optional<std::string>& key);

// Whether `e` holds for binding `b`. AND and OR short-circuit. Evaluation
// walks the tree with an explicit stack, so its depth costs heap, not stack.
bool eval_bool(Execution& ex, const BoundExpr& e, Binding b);

// Order of two values under WHERE comparisons: negative, zero or positive, or
// nothing when they are not comparable (a number against a text, lists,
// nodes, a NaN, or either side Null).
std::optional<int> compare_values(const PropView& a, const PropView& b);

// Equality as inline maps and IN lists test it: numbers by exact value
// (numbers.h), texts byte for byte, booleans by value; nothing else is equal.
bool literal_equals(const PropView& v, const Literal& lit);

// The view of a literal (texts borrowed from it).
PropView literal_view(const Literal& lit);

// Whether unsettled match k really passes the filter: its provisionally read
// nodes are checked, and the filter is evaluated again if a read did not
// stand.
bool settle_match(Execution& ex, const Matches& m, size_t k);

// Whether binding b, kept on provisional reads through the node patterns in
// `positions`, really passes the filter.
bool settle_matched(Execution& ex, uint64_t positions, Binding b);

}  // namespace vyr::query
