// One run of a plan over a graph: what the run changes while it goes, kept
// in one object rather than in per-thread state, so that whoever runs a
// plan owns everything the run touches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph.h"
#include "query/props.h"

namespace vyr::query {

struct Plan;
struct BoundExpr;

class Execution {
 public:
  // `props` is reset for `g` and the plan's keys here; the graph, the plan
  // and the reader must outlive the execution. One thread at a time.
  Execution(const GraphView& g, const Plan& plan, PropReader& props);
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  const GraphView& g;
  const Plan& plan;
  PropReader& props;
  // The node patterns (bit p for pattern p) through which property reads
  // are provisional right now (predicates.h, ProvisionalReads).
  uint64_t provisional = 0;

  // Scratch the evaluator reuses from match to match.
  std::string lowered;
  struct Frame {
    const BoundExpr* e;
    uint8_t stage;
  };
  std::vector<Frame> stack;
};

}  // namespace vyr::query
