// What a graph holds, counted in one pass over its nodes and edges: counts
// per node label and per relationship type, and which property keys the
// nodes of each label carry. `vyr inspect` prints it and Graph.summary()
// returns it. Reads a view only; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "core/cancel.h"
#include "core/graph.h"

namespace vyr {

struct GraphSummary {
  uint64_t file_bytes = 0;
  uint32_t format_version = 0;
  std::array<uint64_t, NODE_KIND_COUNT> nodes{};
  std::array<uint64_t, REL_TYPE_COUNT> edges{};
  // Per label: property key -> nodes of that label holding it.
  std::array<std::map<std::string, uint64_t>, NODE_KIND_COUNT> keys;
  // Per label: nodes whose properties are a JSON value other than an object
  // (a brand given as a plain string keeps that string).
  std::array<uint64_t, NODE_KIND_COUNT> plain_values{};
  // Nodes whose property text is not JSON at all.
  uint64_t unreadable_props = 0;
};

// Stops early, with a partial summary, once `cancel` is set. `file_bytes`
// is the length of the file the view maps; the format version is the one
// LoadedGraph::open accepts.
GraphSummary summarize(const GraphView& g, uint64_t file_bytes, const CancelToken* cancel = nullptr);

}  // namespace vyr
