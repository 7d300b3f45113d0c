/*
 * Opens a graph file once and answers many queries against it. Each query is parsed on the first
 * dialect's road or the general road, planned against this object's caches, executed with a pooled
 * property reader, and then checked against the file's identity before it is returned. The caches
 * share one mutex and one byte count, `used_bytes_`, capped at CACHE_BUDGET_BYTES. Per-kind node
 * lists are published through `listed_` with release stores, so a reader that sees the flag with
 * an acquire load may read `lists_` without locking.
 */
#include "query/open_graph.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "query/executor.h"
#include "query/general.h"
#include "query/general_parser.h"
#include "query/parser.h"
#include "query/props.h"
#include "query/text.h"

namespace vyr::query {

namespace {

// Readers kept for reuse: one per thread that queries at once is all that
// is ever in use, and a reader holds 4 bytes per node of the graph.
constexpr size_t MAX_SPARE_READERS = 8;

}  // namespace

OpenGraph::OpenGraph(std::string path, LoadedGraph graph) : path_(std::move(path)), graph_(std::move(graph)) {}

Result<std::shared_ptr<const OpenGraph>> OpenGraph::open(const std::string& path) {
  Result<LoadedGraph> graph = LoadedGraph::open(path);
  if (!graph.ok()) return graph.error();
  // The constructor is private, so the shared_ptr is built from `new` rather than make_shared.
  return std::shared_ptr<const OpenGraph>(new OpenGraph(path, std::move(graph).value()));
}

std::span<const uint32_t> OpenGraph::nodes_of(NodeKind kind, bool& cached) const {
  const auto k = static_cast<size_t>(kind);
  cached = false;
  if (k >= NODE_KIND_COUNT) return {};
  // Double-checked: the acquire load skips the mutex once a list is published, and the re-check
  // under the lock stops two threads from both building it.
  if (!listed_[k].load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!listed_[k].load(std::memory_order_relaxed) && !over_budget_[k]) {
      // One pass over the node records, as a scan of an unopened graph
      // makes: the first query pays no more than that scan.
      const GraphView& g = graph_.view();
      std::vector<uint32_t> list;
      for (uint32_t i = 0; i < g.node_count(); ++i)
        if (g.nodes[i].kind == kind) list.push_back(i);
      list.shrink_to_fit();
      // Charged by element count, not capacity: 1,000,000 nodes of a kind cost 4,000,000 bytes.
      const uint64_t bytes = list.size() * sizeof(uint32_t);
      if (used_bytes_ + bytes > CACHE_BUDGET_BYTES) {
        // Sticky: this kind is never tried again, and later calls return an empty span with
        // `cached` false.
        over_budget_[k] = true;
      } else {
        lists_[k] = std::move(list);
        used_bytes_ += bytes;
        listed_[k].store(true, std::memory_order_release);
      }
    }
    if (!listed_[k].load(std::memory_order_relaxed)) return {};
  }
  cached = true;
  return lists_[k];
}

void OpenGraph::keep_list(NodeKind kind, std::vector<uint32_t> list) const {
  const auto k = static_cast<size_t>(kind);
  if (k >= NODE_KIND_COUNT) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  // The first list kept wins; a duplicate from a concurrent scan, or one for a kind already over
  // budget, is dropped.
  if (listed_[k].load(std::memory_order_relaxed) || over_budget_[k]) return;
  list.shrink_to_fit();
  const uint64_t bytes = list.size() * sizeof(uint32_t);
  if (used_bytes_ + bytes > CACHE_BUDGET_BYTES) {
    over_budget_[k] = true;
    return;
  }
  lists_[k] = std::move(list);
  used_bytes_ += bytes;
  listed_[k].store(true, std::memory_order_release);
}

const PropColumn* OpenGraph::column(NodeKind kind, const std::string& key) const {
  Wanted* wanted = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // std::map nodes never move and no entry is erased, so `wanted` stays valid after the lock is
    // released below.
    wanted = &columns_[{kind, key}];  // map nodes stay where they are
    // `times` goes 0→1 on the first ask, which returns null; from the second ask on, the build
    // below runs.
    if (wanted->column || wanted->times++ < 1) return wanted->column.get();
  }
  bool listed = false;
  // Unlocked here because nodes_of takes `mutex_` itself.
  const std::span<const uint32_t> nodes = nodes_of(kind, listed);
  if (!listed) return nullptr;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (wanted->column) return wanted->column.get();  // another query made it meanwhile
  const GraphView& g = graph_.view();
  // One kind byte and eight value bytes per node of the whole graph: 10,000,000 nodes cost
  // 90,000,000 bytes. This is not marked sticky, so each later ask tries again.
  const uint64_t bytes = uint64_t{g.node_count()} * 9;
  if (used_bytes_ + bytes > CACHE_BUDGET_BYTES) return nullptr;
  auto column = std::make_unique<PropColumn>();
  // Every node starts as READ_NODE, so nodes of other kinds and text values are read from the node
  // itself.
  column->kinds.assign(g.node_count(), PropColumn::READ_NODE);
  column->bits.assign(g.node_count(), 0);
  const std::string_view announced[] = {key};
  PropReader reader;
  reader.reset(g.node_count(), announced);
  for (uint32_t i : nodes) {
    const PropView v = reader.read(g, i, key);
    switch (v.kind) {
      case PropView::Kind::Null: break;
      case PropView::Kind::Bool: column->bits[i] = v.b ? 1 : 0; break;
      // The slot holds the raw eight bytes of the int64 or double; `kinds[i]` says which.
      case PropView::Kind::Int: std::memcpy(&column->bits[i], &v.i, 8); break;
      case PropView::Kind::Float: std::memcpy(&column->bits[i], &v.f, 8); break;
      // `continue` skips the kind store, leaving READ_NODE for this node.
      default: continue;  // borrowed text: read from the node
    }
    column->kinds[i] = static_cast<uint8_t>(v.kind);
  }
  // Charged by the built column's own size rather than the estimate above.
  used_bytes_ += column->bytes();
  wanted->column = std::move(column);
  return wanted->column.get();
}

const LoweredNames* OpenGraph::lowered_names() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Same second-ask rule as column(), but an over-budget result is remembered and never retried.
  if (names_ || names_wanted_++ < 1 || names_over_budget_) return names_.get();
  const GraphView& g = graph_.view();
  // Offsets take (n + 1) × 8 bytes. For 1,000 nodes with 20,000 name bytes, bytes = 28,008, and
  // the check below tests 42,012.
  uint64_t bytes = uint64_t{g.node_count() + 1} * 8;
  for (const Node& n : g.nodes) bytes += n.name.len;
  // Lowering may grow a text by half.
  if (used_bytes_ + bytes + bytes / 2 > CACHE_BUDGET_BYTES) {
    names_over_budget_ = true;
    return nullptr;
  }
  auto names = std::make_unique<LoweredNames>();
  names->text.reserve(static_cast<size_t>(bytes));
  names->offsets.reserve(g.node_count() + 1);
  names->offsets.push_back(0);
  std::string lowered;
  for (uint32_t i = 0; i < g.node_count(); ++i) {
    to_lower(node_name(g, i), lowered);
    names->text += lowered;
    // Name i is text[offsets[i], offsets[i+1]).
    names->offsets.push_back(names->text.size());
  }
  names->text.shrink_to_fit();
  used_bytes_ += names->bytes();
  names_ = std::move(names);
  return names_.get();
}

PropReader OpenGraph::take_reader() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (spare_readers_.empty()) return PropReader();
  PropReader reader = std::move(spare_readers_.back());
  spare_readers_.pop_back();
  return reader;
}

void OpenGraph::give_back(PropReader reader) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // At most MAX_SPARE_READERS are kept; any extra reader is destroyed here.
  if (spare_readers_.size() < MAX_SPARE_READERS) spare_readers_.push_back(std::move(reader));
}

std::optional<std::span<const uint32_t>> OpenGraph::label_nodes(NodeKind kind) const {
  bool cached = false;
  const std::span<const uint32_t> nodes = nodes_of(kind, cached);
  // nullopt means no list is held, which is distinct from a held, empty list.
  if (!cached) return std::nullopt;
  return nodes;
}

Result<QueryResult> OpenGraph::query(std::string_view text, const Params& params) const {
  return query_on(text, params, /*parameters=*/true, Road::Chosen);
}

Result<QueryResult> OpenGraph::query(std::string_view text) const { return query_on(text, {}, false, Road::Chosen); }

Result<QueryResult> OpenGraph::query_on(std::string_view text, const Params& params, bool parameters, Road road) const {
  if (road == Road::Chosen) {
    const char* forced = std::getenv("VYR_QUERY_ROAD");
    // The environment variable is read only for Chosen, so an explicit General is left as is.
    if (forced && std::string_view(forced) == "general") road = Road::General;
  }
  size_t first_reach = 0, general_reach = 0;
  Result<Query> q = parse(text, parameters, &first_reach);
  if (q.ok() && road == Road::Chosen) return answer(*q, params);
  Result<GQuery> g = parse_general(text, parameters, &general_reach);
  if (!g.ok()) {
    // The text was first-dialect but forced onto the general road, so the general parse's error is
    // reported.
    if (q.ok()) return g.error();
    // Strictly further reach wins; on a tie the first parser's message is used.
    return general_reach > first_reach ? g.error() : q.error();
  }
  return answer_general(*g, params, q.ok());
}

Result<QueryResult> OpenGraph::answer_general(const GQuery& q, const Params& params, bool first_dialect) const {
  Result<GeneralPlanPtr> plan = plan_general(q, params, this, first_dialect);
  if (!plan.ok()) return plan.error();
  PropReader reader = take_reader();
  Result<QueryResult> result = run_general(graph_.view(), **plan, reader);
  give_back(std::move(reader));
  // The file check runs after the reader is returned and before the result is given out, so
  // FILE_CHANGED replaces even a successful answer.
  if (Status s = graph_.unchanged(); !s.ok()) return s.error();
  return result;
}

Result<QueryResult> OpenGraph::answer(const Query& q, const Params& params) const {
  Result<Plan> plan = make_plan(q, params, this);
  if (!plan.ok()) return plan.error();
  Warm warm;
  const NodePat& first = plan->pattern.nodes[0];
  // The first query that names a label scans as an unopened graph does,
  // and its scan leaves the label's node list behind for the next ones.
  std::vector<uint32_t> scanned;
  std::optional<NodeKind> listing;
  if (first.labels.size() == 1) {
    const auto k = static_cast<size_t>(first.labels[0]);
    // A scan for inline properties keeps only some of the nodes.
    if (!first.props.empty() || (k < NODE_KIND_COUNT && listed_[k].load(std::memory_order_acquire))) {
      bool cached = false;
      const std::span<const uint32_t> nodes = nodes_of(first.labels[0], cached);
      if (cached) warm.first_nodes = nodes;
    } else {
      warm.scanned_nodes = &scanned;
      listing = first.labels[0];
    }
  }
  PropReader reader = take_reader();
  Result<QueryResult> result = execute(graph_.view(), *plan, reader, warm);
  give_back(std::move(reader));
  // Rows read from a file rewritten in place may be wrong, and so may an
  // error, or a list the scan left: the change is what to report, and
  // nothing of this query is kept.
  if (Status s = graph_.unchanged(); !s.ok()) return s.error();
  // An empty scan is not kept, so the next query naming that label scans again.
  if (listing && !scanned.empty()) keep_list(*listing, std::move(scanned));
  return result;
}

Result<GraphSummary> OpenGraph::summary() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Checked before the cached summary too, so a changed file fails even after a summary was made.
  if (Status s = graph_.unchanged(); !s.ok()) return s.error();
  if (summary_) return *summary_;
  // Built while holding `mutex_`, so every other cache build waits for it.
  const GraphSummary s = summarize(graph_.view(), graph_.file_size());
  uint64_t bytes = sizeof(GraphSummary);
  // Estimate: the struct plus each key's length and 64 bytes per key entry.
  for (const auto& per_key : s.keys)
    for (const auto& [key, count] : per_key) bytes += key.size() + 64;
  // Checked again because the file may have changed while summarize read it.
  if (Status changed = graph_.unchanged(); !changed.ok()) return changed.error();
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
    // Reported by element count, matching the amount charged when the list was kept.
    st.entries.push_back({"nodes:" + std::string(label(static_cast<NodeKind>(k))), lists_[k].size() * sizeof(uint32_t)});
  }
  for (const auto& [key, wanted] : columns_)
    if (wanted.column)
      st.entries.push_back({"column:" + std::string(label(key.first)) + "." + key.second, wanted.column->bytes()});
  if (names_) st.entries.push_back({"lowered names", names_->bytes()});
  if (summary_) st.entries.push_back({"summary", summary_bytes_});
  return st;
}

}  // namespace vyr::query
