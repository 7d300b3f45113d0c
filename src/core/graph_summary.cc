/*
 * Counts nodes by kind and edges by relationship type, parsing each node's property text as JSON
 * to tally its keys, plain values or unreadable text.
 */
#include "core/graph_summary.h"

#include <optional>

#include "core/json.h"

namespace vyr {

GraphSummary summarize(const GraphView& g, uint64_t file_bytes, const CancelToken* cancel) {
  GraphSummary s;
  s.file_bytes = file_bytes;
  s.format_version = VERSION;
  for (uint32_t i = 0; i < g.node_count(); ++i) {
    // Cancellation is checked every 4096 nodes only; after a break, edges are still counted in
    // full.
    if (i % 4096 == 0 && cancel && cancel->requested()) break;
    const Node& node = g.nodes[i];
    const auto kind = static_cast<size_t>(node.kind);
    // Kind bytes outside the enum are skipped and counted nowhere.
    if (kind >= NODE_KIND_COUNT) continue;
    ++s.nodes[kind];
    const std::optional<json::Value> props = json::parse(g.str(node.props));
    if (!props) {
      ++s.unreadable_props;
    } else if (!props->is_object()) {
      ++s.plain_values[kind];
    } else {
      for (const auto& [key, value] : props->as_object()) ++s.keys[kind][key];
    }
  }
  for (const Edge& e : g.edges)
    if (static_cast<size_t>(e.rel) < REL_TYPE_COUNT) ++s.edges[static_cast<size_t>(e.rel)];
  return s;
}

}  // namespace vyr
