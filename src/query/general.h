// The general road: queries of the general dialect (general_ast.h) planned
// into a chain of row operators and run over rows of dynamic values.
//
// A row holds one Value per variable slot of the whole query (a WITH gives
// its outputs new slots). Nodes travel as NodeRefs carrying their index
// alone; kind and name are filled in only for the values a result returns.
// Rows are pushed through the operators one at a time: node scan (a label's
// cached node list when the open graph has one), expansion along stored
// edges (a variable already bound is joined, not scanned again: a pattern
// starts from its first bound node), optional match, filter, unwind,
// projection, hash aggregation, DISTINCT, ORDER BY, SKIP and LIMIT. A LIMIT
// that is reached stops the scans behind it.
//
// What the first road decides for its queries holds here too, so that a
// query of the first dialect gives the same rows on both roads (the
// differential test runs them through both): WHERE is two-valued (a
// comparison with a missing value is false and NOT makes it true), string
// tests ignore letter case, =~ searches, a single MATCH ... WHERE ... RETURN
// without ORDER BY ranks its rows by how many conditions hold, groups come
// out in the byte order of their rendered keys (for those queries), ORDER BY comes before
// DISTINCT. As a value (in RETURN, WITH, CASE), a comparison follows Cypher:
// null in, null out.
//
// The files, in the order data passes them: general_parser.cc (text to
// GQuery), general.cc (GQuery to plan: slots, steps, compiled expressions,
// caches chosen), row_ops.cc (steps to rows), eval.cc and functions.cc
// (expressions), value_ops.cc (equality, order and identity of values).
//
// A plan is read-only once made; any number of threads may run it at once,
// each with its own PropReader.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "core/error.h"
#include "core/graph.h"
#include "query/general_ast.h"
#include "query/plan.h"
#include "query/props.h"
#include "query/value.h"

namespace vyr::query {

struct GeneralPlan;
struct GeneralPlanDelete {
  void operator()(const GeneralPlan* p) const;
};
using GeneralPlanPtr = std::unique_ptr<const GeneralPlan, GeneralPlanDelete>;

// Binds `params` and plans `q`. Errors name the clause and what is wrong
// ("RETURN references unknown variable x", "unknown function foo",
// "missing parameter $x", "RETURN has two columns named n"). `q` and the
// caches (may be null) must outlive the plan. `first_dialect` says that the
// first road's parser reads the text too: its aggregated rows then come in
// that road's order (the byte order of the rendered group keys), which
// costs a rendering and a sort; other queries get their groups in the order
// they were met.
Result<GeneralPlanPtr> plan_general(const GQuery& q, const Params& params, const PlanCaches* caches,
                                    bool first_dialect = false);

// Runs the plan on the calling thread. Errors: the evaluation's ("cannot
// apply - to Str and Int", "division by zero", "integer overflow") and
// "cancelled".
Result<QueryResult> run_general(const GraphView& g, const GeneralPlan& plan, PropReader& props);

// The query text's answer on the general road, parsed with the general
// parser: for tests that compare both roads on one query.
Result<QueryResult> execute_general(const GraphView& g, std::string_view text, const Params& params = {});

}  // namespace vyr::query
