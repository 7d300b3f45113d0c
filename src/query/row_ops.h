// The row operators of the general road and the steps a plan lists for
// them: node scan, expansion (one hop or a bounded walk), optional match,
// filter, ranking, unwind, projection, hash aggregation, ORDER BY,
// DISTINCT, SKIP and LIMIT. A run builds one operator per step and pushes
// rows through them one at a time; a LIMIT that is reached stops the scans
// behind it. Steps are read-only, so one plan serves many runs at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "query/eval.h"

namespace vyr::query::rows {

enum class Agg : uint8_t { Count, CountStar, Collect, Sum, Avg, Min, Max };

struct AggCall {
  Agg fn = Agg::Count;
  bool distinct = false;
  CExpr arg;
  int32_t slot = -1;
};

enum class Dir : uint8_t { Out, In, Both };

struct NodeCheck {
  int32_t slot = -1;
  bool bound = false;  // the slot holds a node already: check it, do not scan
  std::vector<NodeKind> labels;
  std::vector<std::pair<std::string_view, CExpr>> props;
  std::optional<std::span<const uint32_t>> list;  // a cached node list of the one label
};

struct Step {
  enum class K : uint8_t { Scan, Expand, Filter, Rank, Optional, Unwind, Project, Aggregate, Sort, Distinct, Skip, Limit };
  K k = K::Filter;
  NodeCheck node;  // Scan: the node; Expand: the far end
  int32_t from = -1, rel_slot = -1;
  std::vector<RelType> types;
  Dir dir = Dir::Out;
  bool var_length = false;
  uint32_t min_hops = 1, max_hops = 1;
  CExpr expr;                    // Filter, Rank, Unwind
  int32_t slot = -1;             // Unwind
  std::vector<CExpr> exprs;      // Project, Aggregate keys, Sort keys
  std::vector<int32_t> outs;     // Project, Aggregate key slots, Distinct slots
  std::vector<AggCall> aggs;     // Aggregate
  std::vector<bool> desc;        // Sort
  uint64_t count = 0;            // Skip, Limit
  bool sort_groups = false;      // Aggregate: groups in the first road's order
  std::vector<int32_t> key_sources;  // Aggregate: per key, the variable's slot it reads, or -1
  std::vector<Step> inner;       // Optional
  std::vector<int32_t> null_slots;  // Optional
};

// Pushes one empty row of `width` slots through `steps`; the values of
// `out_slots` of each row that comes out, in order, nodes finished. The
// evaluation's first error, or "cancelled".
Result<std::vector<std::vector<Value>>> run_steps(Ctx& c, const std::vector<Step>& steps, size_t width,
                                                  const std::vector<int32_t>& out_slots);

}  // namespace vyr::query::rows
