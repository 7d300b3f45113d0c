#include "query/describe.h"

#include "query/parser.h"
#include "query/plan.h"

namespace vyr::query {

Result<QueryShape> describe(std::string_view text) {
  Result<Query> q = parse(text);
  if (!q.ok()) return q.error();
  Result<Plan> plan = make_plan(*q);
  if (!plan.ok()) return plan.error();
  QueryShape shape;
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
