// Query execution: matches the MATCH path over a graph and filters the
// matches with WHERE; the ordering, projection and aggregation of the rows
// that follow live in ordering.h.
//
// The matcher is plain: one linear scan over all nodes for the first node
// pattern, then expansion hop by hop along the stored compressed-row edge
// slices, every stage materialised before the next. Matching imposes no
// uniqueness (a node may fill several patterns, parallel edges give equal
// matches). A LIMIT shortens it only where the rows are the first matches
// in match order.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "query/ast.h"
#include "query/execution.h"
#include "query/matches.h"
#include "query/plan.h"
#include "query/value.h"

namespace vyr::query {

// Runs a planned query against `g` on the calling thread: the full result,
// or the message "RETURN references unknown variable {}". Resets and then
// reads through `props`; reads the graph and the plan only, so any number of
// threads may execute over the same graph and plan at once, each with its
// own reader. The graph must satisfy the store's invariants (CSR ranges
// inside the edge arrays, edge ends below the node count).
// When the calling thread's current CancelToken (core/cancel.h) is set, the
// scans stop at the next block and the result is the error "cancelled".

// What an open graph keeps for matching (open_graph.h): when set, the node
// indices, in node order, of every node of the first pattern's one label.
struct Warm {
  std::optional<std::span<const uint32_t>> first_nodes;
  // When set and first_nodes is not, and the first pattern names one label
  // and no properties, a scan that runs to its end copies the nodes it
  // found here: the node list of that label, for the open graph to keep.
  std::vector<uint32_t>* scanned_nodes = nullptr;
};
Result<QueryResult> execute(const GraphView& g, const Plan& plan, PropReader& props, const Warm& warm = {});

// Plans `q` with `params` (plan.h, whose messages it may return) and runs it
// with a reader of its own.
Result<QueryResult> execute(const GraphView& g, const Query& q, const Params& params = {});

// The seed scan, expansion and WHERE filter alone. When the plan defers,
// matches the filter kept on provisional reads are marked unsettled rather
// than settled at once: a caller that needs only some of them settles just
// those (settle_match). A filter that may stop early stops once it has kept
// the plan's `enough` matches, settling each.
Matches match_pattern(Execution& ex, const Warm& warm = {});

// Whether node i satisfies every (key, literal) pair of an inline map.
bool inline_props_match(PropReader& props, const GraphView& g, uint32_t i,
                        const std::vector<std::pair<std::string, Literal>>& props_wanted);

}  // namespace vyr::query
