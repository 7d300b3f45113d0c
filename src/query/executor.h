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
#include "query/predicates.h"
#include "query/value.h"

namespace vyr::query {

// The bindings of one stage, stored flat: binding k is the `width` entries
// from k * width.
struct Matches {
  size_t width = 0;
  std::vector<uint32_t> flat;
  // The node patterns the filter read provisionally (predicates.h), and per
  // binding whether it was kept on such reads and waits to be settled;
  // empty when none waits.
  uint64_t provisional = 0;
  std::vector<uint8_t> unsettled;

  size_t size() const { return width == 0 ? 0 : flat.size() / width; }
  Binding operator[](size_t k) const { return Binding(flat.data() + k * width, width); }
  bool waits(size_t k) const { return k < unsettled.size() && unsettled[k] != 0; }
};

struct Plan;

// Runs a planned query against `g` on the calling thread: the full result,
// or the message "RETURN references unknown variable {}". Empties and then
// uses the calling thread's PROPS_CACHE; reads the graph and the plan only,
// so any number of threads may execute over the same graph and plan at once.
// The graph must satisfy the store's invariants (CSR ranges inside the edge
// arrays, edge ends below the node count).
// When the calling thread's current CancelToken (core/cancel.h) is set, the
// scans stop at the next block and the result is the error "cancelled".
Result<QueryResult> execute(const GraphView& g, const Plan& plan);

// What an open graph keeps for matching (open_graph.h): when set, the node
// indices, in node order, of every node of the first pattern's one label.
struct Warm {
  std::optional<std::span<const uint32_t>> first_nodes;
  // When set and first_nodes is not, and the first pattern names one label
  // and no properties, a scan that runs to its end copies the nodes it
  // found here: the node list of that label, for the open graph to keep.
  std::vector<uint32_t>* scanned_nodes = nullptr;
};
Result<QueryResult> execute(const GraphView& g, const Plan& plan, const Warm& warm);

// Plans `q` (plan.h, whose ORDER BY messages it may return) and runs it.
// `q` must have no unbound parameters.
Result<QueryResult> execute(const GraphView& g, const Query& q);

// The seed scan, expansion and WHERE filter alone (PROPS_CACHE must have
// been reset for `g` with the plan's keys). When the plan defers, matches
// the filter kept on provisional reads are marked unsettled rather than
// settled at once: a caller that needs only some of them settles just those
// (settle_match). A filter that may stop early stops once it has kept the
// plan's `enough` matches, settling each.
Matches match_pattern(const GraphView& g, const Plan& plan, const Warm& warm = {});

// Whether unsettled match k really passes the filter: its provisionally read
// nodes are checked, and the filter is evaluated again if a read did not
// stand.
bool settle_match(const GraphView& g, const Query& q, const Matches& m, size_t k);

// Whether node i satisfies every (key, literal) pair of an inline map.
bool inline_props_match(const GraphView& g, uint32_t i, const std::vector<std::pair<std::string, Literal>>& props);

}  // namespace vyr::query
