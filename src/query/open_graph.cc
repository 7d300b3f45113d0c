#include "query/open_graph.h"

#include <utility>

#include "core/json.h"
#include "query/executor.h"
#include "query/parser.h"

namespace vyr::query {

OpenGraph::OpenGraph(std::string path, LoadedGraph graph) : path_(std::move(path)), graph_(std::move(graph)) {}

Result<std::shared_ptr<const OpenGraph>> OpenGraph::open(const std::string& path) {
  Result<LoadedGraph> graph = LoadedGraph::open(path);
  if (!graph.ok()) return graph.error();
  return std::shared_ptr<const OpenGraph>(new OpenGraph(path, std::move(graph).value()));
}

std::span<const uint32_t> OpenGraph::nodes_of(NodeKind kind, bool& cached) const {
  const auto k = static_cast<size_t>(kind);
  cached = false;
  if (k >= NODE_KIND_COUNT) return {};
  if (!listed_[k].load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!listed_[k].load(std::memory_order_relaxed) && !over_budget_[k]) {
      const GraphView& g = graph_.view();
      uint64_t count = 0;
      for (const Node& n : g.nodes) count += n.kind == kind ? 1 : 0;
      const uint64_t bytes = count * sizeof(uint32_t);
      if (used_bytes_ + bytes > CACHE_BUDGET_BYTES) {
        over_budget_[k] = true;
      } else {
        std::vector<uint32_t>& list = lists_[k];
        list.reserve(static_cast<size_t>(count));
        for (uint32_t i = 0; i < g.node_count(); ++i)
          if (g.nodes[i].kind == kind) list.push_back(i);
        used_bytes_ += bytes;
        listed_[k].store(true, std::memory_order_release);
      }
    }
    if (!listed_[k].load(std::memory_order_relaxed)) return {};
  }
  cached = true;
  return lists_[k];
}

Result<QueryResult> OpenGraph::query(std::string_view text, const Params& params) const {
  Result<Query> q = parse(text, /*parameters=*/true);
  if (!q.ok()) return q.error();
  if (q->has_params)
    if (Status s = bind(*q, params); !s.ok()) return s.error();
  Result<Plan> plan = make_plan(*q);
  if (!plan.ok()) return plan.error();
  Warm warm;
  const NodePat& first = q->pattern.nodes[0];
  if (first.labels.size() == 1) {
    bool cached = false;
    const std::span<const uint32_t> nodes = nodes_of(first.labels[0], cached);
    if (cached) warm.first_nodes = nodes;
  }
  return execute(graph_.view(), *plan, warm);
}

GraphSummary OpenGraph::summary() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (summary_) return *summary_;
  const GraphView& g = graph_.view();
  GraphSummary s;
  s.file_bytes = graph_.file_size();
  s.format_version = VERSION;  // open() accepts no other
  std::array<uint64_t, NODE_KIND_COUNT> nodes{};
  std::array<std::map<std::string, uint64_t>, NODE_KIND_COUNT> keys;
  for (const Node& n : g.nodes) {
    const auto k = static_cast<size_t>(n.kind);
    if (k >= NODE_KIND_COUNT) continue;
    ++nodes[k];
    const std::optional<json::Value> props = json::parse(g.str(n.props));
    if (!props || props->type() != json::Value::Type::Object) continue;
    for (const auto& member : props->as_object()) ++keys[k][member.first];
  }
  for (size_t k = 0; k < NODE_KIND_COUNT; ++k) {
    if (nodes[k] == 0) continue;
    const std::string name(label(static_cast<NodeKind>(k)));
    s.nodes_per_label[name] = nodes[k];
    s.property_keys[name] = std::move(keys[k]);
  }
  std::array<uint64_t, REL_TYPE_COUNT> edges{};
  for (const Edge& e : g.edges)
    if (static_cast<size_t>(e.rel) < REL_TYPE_COUNT) ++edges[static_cast<size_t>(e.rel)];
  for (size_t t = 0; t < REL_TYPE_COUNT; ++t)
    if (edges[t] != 0) s.edges_per_type[std::string(label(static_cast<RelType>(t)))] = edges[t];
  uint64_t bytes = sizeof(GraphSummary);
  for (const auto& [name, per_key] : s.property_keys)
    for (const auto& [key, count] : per_key) bytes += key.size() + 64;
  summary_ = std::make_unique<const GraphSummary>(s);
  summary_bytes_ = bytes;
  used_bytes_ += bytes;
  return s;
}

CacheStats OpenGraph::stats() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  CacheStats st;
  st.budget_bytes = CACHE_BUDGET_BYTES;
  st.used_bytes = used_bytes_;
  for (size_t k = 0; k < NODE_KIND_COUNT; ++k) {
    if (!listed_[k].load(std::memory_order_relaxed)) continue;
    st.entries.push_back({"nodes:" + std::string(label(static_cast<NodeKind>(k))), lists_[k].size() * sizeof(uint32_t)});
  }
  if (summary_) st.entries.push_back({"summary", summary_bytes_});
  return st;
}

}  // namespace vyr::query
