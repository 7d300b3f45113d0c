// What `vyr inspect` reports about a graph file: counts per node label and
// per relationship type, and which property keys the nodes of each label
// carry. Reads a view only; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "core/cancel.h"
#include "core/graph.h"

namespace vyr::cli {

struct GraphSummary {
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

// Stops early, with a partial summary, once `cancel` is set.
GraphSummary summarize(const GraphView& g, const CancelToken* cancel = nullptr);

// The report, labels and types in their code order, empty ones left out;
// `size` is the file's length in bytes.
std::string render_summary(const GraphSummary& summary, uint64_t size);

}  // namespace vyr::cli
