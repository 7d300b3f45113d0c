/*
 * Turns a query text into a QueryShape using the engine's own parsers and planners. The first
 * dialect is tried first. Only when it fails is the general dialect parsed, and a text that parses
 * and plans there yields a shape holding only the `general` reason. Otherwise the fields are
 * copied from the parsed query and its plan, and the pattern and WHERE are cut back out of the
 * text by their spans.
 */
#include "query/describe.h"

#include "query/general.h"
#include "query/general_parser.h"
#include "query/parser.h"
#include "query/plan.h"

namespace vyr::query {

namespace {

// The first form of the general dialect a query uses, as the reason the
// shard layer gives for not combining it.
std::string general_form(const GQuery& q) {
  // Clauses are checked in order and the first form found wins, so a query with both WITH and
  // OPTIONAL MATCH reports whichever comes first.
  for (const GClause& c : q.clauses) {
    switch (c.kind) {
      case GClause::Kind::OptionalMatch: return "OPTIONAL MATCH";
      case GClause::Kind::With: return "WITH";
      case GClause::Kind::Unwind: return "UNWIND";
      case GClause::Kind::Match:
        // Clauses are compared by address, so every MATCH that is not the first clause counts as a
        // second one.
        if (&c != &q.clauses.front()) return "a second MATCH";
        if (c.patterns.size() > 1) return "several patterns in one MATCH";
        // Only the first pattern needs checking, since two or more have already returned above.
        for (const GRelPat& r : c.patterns[0].rels) {
          if (r.var_length) return "a variable-length relationship";
          if (r.var) return "a relationship variable";
          if (r.undirected) return "an undirected relationship";
        }
        break;
      case GClause::Kind::Return: break;
    }
  }
  // Reached when the clauses hold none of the forms above.
  return "expressions beyond variables, properties and plain aggregates";
}

}  // namespace

Result<QueryShape> describe(std::string_view text) {
  size_t first_reach = 0, general_reach = 0;
  Result<Query> q = parse(text, false, &first_reach);
  if (!q.ok()) {
    Result<GQuery> g = parse_general(text, false, &general_reach);
    // The error comes from whichever parser read further into the text: if the first stopped at
    // offset 10 and the general one at 25, the general parser's error is given. A tie gives the
    // first parser's error.
    if (!g.ok()) return general_reach > first_reach ? g.error() : q.error();
    // Planning with no parameters makes a plan error surface here, as it would in a run of the
    // text.
    Result<GeneralPlanPtr> plan = plan_general(*g, {}, nullptr);
    if (!plan.ok()) return plan.error();
    QueryShape shape;
    shape.general = "the shards' answers are combined only for one MATCH path returning variables, properties "
                    "and plain aggregates; this query uses " + general_form(*g);
    return shape;
  }
  Result<Plan> plan = make_plan(*q);
  if (!plan.ok()) return plan.error();
  QueryShape shape;
  // A span holds byte offsets [begin, end) into the text, so {6, 20} copies the 14 bytes from
  // offset 6.
  const auto span = [&](std::pair<uint32_t, uint32_t> s) { return std::string(text.substr(s.first, s.second - s.first)); };
  shape.pattern = span(q->pattern_span);
  if (q->where_clause) shape.where = span(q->where_span);
  for (const NodePat& n : q->pattern.nodes) shape.pattern_vars.push_back(n.var);
  shape.where_ranks = plan->ranks;
  shape.distinct = q->distinct;
  shape.returns = q->returns;
  shape.order_by = q->order_by;
  shape.skip = q->skip;
  shape.limit = q->limit;
  return shape;
}

}  // namespace vyr::query
