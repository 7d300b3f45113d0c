/*
 * Turns a GraphSummary into aligned text: the format line and file size, then node and edge totals
 * with one line for each kind or type that has any, then the property keys of each populated node
 * kind with how many nodes hold them.
 */
#include "cli/graph_overview.h"

#include <numeric>

namespace vyr::cli {

std::string render_summary(const GraphSummary& s) {
  std::string out;
  const auto line = [&](std::string_view indent, std::string_view name, uint64_t count) {
    std::string left = std::string(indent).append(name);
    // Names are padded to 24 columns but never cut, so a count starts at column 26 unless the name
    // is longer.
    if (left.size() < 24) left.resize(24, ' ');
    out += left + ' ' + std::to_string(count) + '\n';
  };
  // Padded by hand to the same 24 columns plus one space that line() gives.
  out += "format                   " + std::string(MAGIC, 4) + " version " + std::to_string(s.format_version) + '\n';
  line("", "file size (bytes)", s.file_bytes);
  line("", "nodes", std::accumulate(s.nodes.begin(), s.nodes.end(), uint64_t{0}));
  for (uint8_t k = 0; k < NODE_KIND_COUNT; ++k)
    if (s.nodes[k]) line("  ", label(static_cast<NodeKind>(k)), s.nodes[k]);
  line("", "edges", std::accumulate(s.edges.begin(), s.edges.end(), uint64_t{0}));
  for (uint8_t t = 0; t < REL_TYPE_COUNT; ++t)
    if (s.edges[t]) line("  ", label(static_cast<RelType>(t)), s.edges[t]);
  out += "property keys (nodes holding each)\n";
  for (uint8_t k = 0; k < NODE_KIND_COUNT; ++k) {
    // A kind with no nodes gets no key section, just as it has no count line above.
    if (!s.nodes[k]) continue;
    out += "  " + std::string(label(static_cast<NodeKind>(k))) + '\n';
    for (const auto& [key, count] : s.keys[k]) line("    ", key, count);
    if (s.plain_values[k]) line("    ", "(a plain value)", s.plain_values[k]);
  }
  if (s.unreadable_props) line("", "nodes with unreadable properties", s.unreadable_props);
  return out;
}

}  // namespace vyr::cli
