// Small graphs for query tests, built inline with GraphBuilder, and a runner
// that renders each result row compactly for table-driven comparisons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/builder.h"
#include "core/graph.h"
#include "query/executor.h"
#include "query/parser.h"
#include "query/value.h"

namespace vyr::query::testing {

struct TestNode {
  NodeKind kind;
  std::string id;
  std::string name;
  std::string props = "{}";
};

struct TestEdge {
  uint32_t src;
  RelType rel;
  std::string dst_id;
};

// The builder lays out nodes and texts; the edges are laid out here exactly
// as given, a repeated edge included (the builder keeps one, but files
// written before it did hold repeats, and queries read them).
inline Graph make_graph(const std::vector<TestNode>& nodes, const std::vector<TestEdge>& edges = {}) {
  GraphBuilder b;
  for (const TestNode& n : nodes) b.upsert_node(n.kind, n.id, n.name, n.props);
  std::vector<std::pair<uint32_t, uint32_t>> ends;  // (src, dst) of each edge that resolves
  std::vector<RelType> rels;
  for (const TestEdge& e : edges)
    if (std::optional<uint32_t> dst = b.find(e.dst_id); dst && e.src < b.node_count()) {
      ends.emplace_back(e.src, *dst);
      rels.push_back(e.rel);
    }
  Result<Graph> built = std::move(b).build();
  EXPECT_TRUE(built.ok());
  Graph g = std::move(built).value();
  auto lay_out = [&](bool by_src, std::vector<Edge>& out, std::vector<uint32_t>& offsets) {
    offsets.assign(g.nodes.size() + 1, 0);
    out.clear();
    for (uint32_t i = 0; i < g.nodes.size(); ++i) {
      for (size_t k = 0; k < ends.size(); ++k)
        if ((by_src ? ends[k].first : ends[k].second) == i)
          out.push_back(Edge{rels[k], {0, 0, 0}, by_src ? ends[k].second : ends[k].first});
      offsets[i + 1] = static_cast<uint32_t>(out.size());
    }
  };
  lay_out(true, g.edges, g.out_offsets);
  lay_out(false, g.in_edges, g.in_offsets);
  return g;
}

// The rows of a successful query, each as its debug rendering; an error
// comes back as "error: <message>".
inline std::vector<std::string> rows_of(const Graph& g, std::string_view text) {
  Result<Query> q = parse(text);
  if (!q.ok()) return {"parse error: " + q.error().message()};
  Result<QueryResult> r = execute(g.view(), *q);
  if (!r.ok()) return {"error: " + r.error().message()};
  std::vector<std::string> rows;
  for (const auto& row : r->rows) rows.push_back(debug_row(row));
  return rows;
}

}  // namespace vyr::query::testing
