// Any byte string handed to either query parser (the first dialect's and
// the general one) gives a tree or an error message: no crash, no stack
// exhaustion, no leak. An accepted tree must keep the shape the executors
// rely on.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "query/general_parser.h"
#include "query/parser.h"

namespace {

// Counts the nodes on the deepest path of an expression: each listed operator adds one over its
// deepest child, and any other alternative counts one. Example: NOT (a AND b) gives 1 + (1 +
// max(1, 1)) = 3.
int depth_of(const vyr::query::Expr& e) {
  using vyr::query::Expr;
  if (auto* x = std::get_if<Expr::Infix>(&e.v)) {
    const int l = depth_of(*x->lhs);
    const int r = depth_of(*x->rhs);
    return 1 + (l > r ? l : r);
  }
  if (auto* x = std::get_if<Expr::Not>(&e.v)) return 1 + depth_of(*x->operand);
  if (auto* x = std::get_if<Expr::StrPred>(&e.v)) return 1 + depth_of(*x->lhs);
  if (auto* x = std::get_if<Expr::IsNull>(&e.v)) return 1 + depth_of(*x->operand);
  if (auto* x = std::get_if<Expr::In>(&e.v)) return 1 + depth_of(*x->lhs);
  if (auto* x = std::get_if<Expr::Regex>(&e.v)) return 1 + depth_of(*x->lhs);
  return 1;
}

// Runs the general parser on the same bytes and requires either an error with a non-empty message
// or a query that ends in RETURN and whose clauses each hold what their kind needs.
void check_general(std::string_view text) {
  using vyr::query::GClause;
  size_t reach = 0;
  vyr::Result<vyr::query::GQuery> q = vyr::query::parse_general(text, true, &reach);
  if (!q.ok()) {
    VYR_CHECK(!q.error().message().empty(), "general parse error has a message");
    return;
  }
  VYR_CHECK(!q->clauses.empty() && q->clauses.back().kind == GClause::Kind::Return, "the last clause is RETURN");
  for (const GClause& c : q->clauses) {
    if (c.kind == GClause::Kind::Match || c.kind == GClause::Kind::OptionalMatch) {
      VYR_CHECK(!c.patterns.empty(), "MATCH has a pattern");
      for (const auto& p : c.patterns) {
        // A path of n nodes has n - 1 relationships: three nodes need exactly two.
        VYR_CHECK(!p.nodes.empty() && p.rels.size() + 1 == p.nodes.size(), "one relationship between nodes");
        for (const auto& r : p.rels)
          VYR_CHECK(r.min_hops <= r.max_hops && r.max_hops <= vyr::query::MAX_VAR_LENGTH_HOPS, "hops bounded");
      }
    }
    if (c.kind == GClause::Kind::Unwind) VYR_CHECK(c.unwind != nullptr && !c.alias.empty(), "UNWIND list AS name");
    if (c.kind == GClause::Kind::With || c.kind == GClause::Kind::Return)
      VYR_CHECK(c.projection.star || !c.projection.items.empty(), "a projection has items");
  }
}

}  // namespace

// Each input goes first through the general parser and then through the first dialect's parser; a
// failed check in either stops the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_general(text);
  vyr::Result<vyr::query::Query> q = vyr::query::parse(text);
  if (!q.ok()) {
    VYR_CHECK(!q.error().message().empty(), "parse error has a message");
    return 0;
  }
  VYR_CHECK(!q->pattern.nodes.empty(), "pattern has a node");
  VYR_CHECK(q->pattern.rels.size() + 1 == q->pattern.nodes.size(), "one rel between nodes");
  VYR_CHECK(!q->returns.empty(), "at least one RETURN item");
  for (const auto& n : q->pattern.nodes) VYR_CHECK(n.labels.size() <= 1, "one label at most");
  if (q->where_clause) {
    // The WHERE tree is measured with depth_of, so an accepted expression nested deeper than
    // MAX_EXPR_DEPTH fails the run.
    VYR_CHECK(depth_of(*q->where_clause) <= vyr::query::MAX_EXPR_DEPTH, "depth bound");
  }
  return 0;
}
