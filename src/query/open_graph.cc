#include "query/open_graph.h"

#include <cstring>
#include <optional>
#include <utility>

#include "query/executor.h"
#include "query/parser.h"
#include "query/predicates.h"
#include "query/props.h"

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
      // One pass over the node records, as a scan of an unopened graph
      // makes: the first query pays no more than that scan.
      const GraphView& g = graph_.view();
      std::vector<uint32_t> list;
      for (uint32_t i = 0; i < g.node_count(); ++i)
        if (g.nodes[i].kind == kind) list.push_back(i);
      list.shrink_to_fit();
      const uint64_t bytes = list.size() * sizeof(uint32_t);
      if (used_bytes_ + bytes > CACHE_BUDGET_BYTES) {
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

const PropColumn* OpenGraph::column_of(NodeKind kind, const std::string& key) const {
  Wanted* wanted = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    wanted = &columns_[{kind, key}];  // map nodes stay where they are
    if (wanted->column || wanted->times++ < 1) return wanted->column.get();
  }
  bool listed = false;
  const std::span<const uint32_t> nodes = nodes_of(kind, listed);
  if (!listed) return nullptr;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (wanted->column) return wanted->column.get();  // another query made it meanwhile
  const GraphView& g = graph_.view();
  const uint64_t bytes = uint64_t{g.node_count()} * 9;
  if (used_bytes_ + bytes > CACHE_BUDGET_BYTES) return nullptr;
  auto column = std::make_unique<PropColumn>();
  column->kinds.assign(g.node_count(), PropColumn::READ_NODE);
  column->bits.assign(g.node_count(), 0);
  const std::string_view announced[] = {key};
  reset_props_cache(g.node_count(), announced);
  for (uint32_t i : nodes) {
    const PropView v = read_prop_view(g, i, key);
    switch (v.kind) {
      case PropView::Kind::Null: break;
      case PropView::Kind::Bool: column->bits[i] = v.b ? 1 : 0; break;
      case PropView::Kind::Int: std::memcpy(&column->bits[i], &v.i, 8); break;
      case PropView::Kind::Float: std::memcpy(&column->bits[i], &v.f, 8); break;
      default: continue;  // borrowed text: read from the node
    }
    column->kinds[i] = static_cast<uint8_t>(v.kind);
  }
  used_bytes_ += column->bytes();
  wanted->column = std::move(column);
  return wanted->column.get();
}

const LoweredNames* OpenGraph::lowered_names() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (names_ || names_wanted_++ < 1 || names_over_budget_) return names_.get();
  const GraphView& g = graph_.view();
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
    names->offsets.push_back(names->text.size());
  }
  names->text.shrink_to_fit();
  used_bytes_ += names->bytes();
  names_ = std::move(names);
  return names_.get();
}

void OpenGraph::use_caches(Query& q, Plan& plan) const {
  const auto one_label = [&](int64_t pos) -> std::optional<NodeKind> {
    if (pos < 0 || static_cast<size_t>(pos) >= q.pattern.nodes.size()) return std::nullopt;
    const std::vector<NodeKind>& labels = q.pattern.nodes[static_cast<size_t>(pos)].labels;
    if (labels.size() != 1) return std::nullopt;
    return labels[0];
  };
  const auto text_key = [](const std::string& key) { return key == "name" || key == "kind"; };
  // Asked once per key: a column is built for the second query that wants it.
  std::map<std::pair<NodeKind, std::string>, const PropColumn*> asked;
  const auto column = [&](NodeKind kind, const std::string& key) {
    auto [it, fresh] = asked.try_emplace({kind, key}, nullptr);
    if (fresh) it->second = column_of(kind, key);
    return it->second;
  };
  const LoweredNames* names = nullptr;
  bool names_asked = false;
  if (q.where_clause) {
    std::vector<Expr*> todo{&*q.where_clause};
    while (!todo.empty()) {
      Expr* x = todo.back();
      todo.pop_back();
      if (auto* in = std::get_if<Expr::Infix>(&x->v)) {
        todo.push_back(in->lhs.get());
        todo.push_back(in->rhs.get());
      } else if (auto* n = std::get_if<Expr::Not>(&x->v)) {
        todo.push_back(n->operand.get());
      } else if (auto* p = std::get_if<Expr::Prop>(&x->v)) {
        if (const std::optional<NodeKind> kind = one_label(p->position); kind && !text_key(p->key))
          p->column = column(*kind, p->key);
      } else if (auto* sp = std::get_if<Expr::StrPred>(&x->v)) {
        auto* lhs = std::get_if<Expr::Prop>(&sp->lhs->v);
        if (lhs && lhs->key == "name" && sp->prepared) {
          if (!names_asked) names = lowered_names();
          names_asked = true;
          lhs->lowered_names = names;
        } else {
          todo.push_back(sp->lhs.get());
        }
      } else if (auto* nul = std::get_if<Expr::IsNull>(&x->v)) {
        todo.push_back(nul->operand.get());
      } else if (auto* in_list = std::get_if<Expr::In>(&x->v)) {
        todo.push_back(in_list->lhs.get());
      } else if (auto* re = std::get_if<Expr::Regex>(&x->v)) {
        todo.push_back(re->lhs.get());
      }
    }
  }
  for (OrderKey& key : plan.order_keys)
    if (const std::optional<NodeKind> kind = one_label(static_cast<int64_t>(key.position));
        kind && key.prop && !text_key(*key.prop))
      key.column = column(*kind, *key.prop);
  use_column_tests(plan);
}

Result<QueryResult> OpenGraph::query(std::string_view text, const Params& params) const {
  Result<Query> q = parse(text, /*parameters=*/true);
  if (!q.ok()) return q.error();
  if (q->has_params)
    if (Status s = bind(*q, params); !s.ok()) return s.error();
  return answer(*q);
}

Result<QueryResult> OpenGraph::query(std::string_view text) const {
  Result<Query> q = parse(text);
  if (!q.ok()) return q.error();
  return answer(*q);
}

Result<QueryResult> OpenGraph::answer(Query& q) const {
  Result<Plan> plan = make_plan(q);
  if (!plan.ok()) return plan.error();
  use_caches(q, *plan);
  Warm warm;
  const NodePat& first = q.pattern.nodes[0];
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
  Result<QueryResult> result = execute(graph_.view(), *plan, warm);
  // Rows read from a file rewritten in place may be wrong, and so may an
  // error, or a list the scan left: the change is what to report, and
  // nothing of this query is kept.
  if (Status s = graph_.unchanged(); !s.ok()) return s.error();
  if (listing && !scanned.empty()) keep_list(*listing, std::move(scanned));
  return result;
}

Result<GraphSummary> OpenGraph::summary() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (Status s = graph_.unchanged(); !s.ok()) return s.error();
  if (summary_) return *summary_;
  const GraphSummary s = summarize(graph_.view(), graph_.file_size());
  uint64_t bytes = sizeof(GraphSummary);
  for (const auto& per_key : s.keys)
    for (const auto& [key, count] : per_key) bytes += key.size() + 64;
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
