#include "core/builder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <sys/mman.h>
#include <xxhash.h>

#include "core/huge_pages.h"
#include "core/json.h"
#include "core/url.h"
#include "core/utf8.h"

namespace vyr {

uint64_t hash_text(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }

namespace detail {

void TextIndex::reserve(size_t n) {
  size_t want = 16;
  while (want < n * 2) want <<= 1;
  if (want <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.reserve(want);
  advise_huge_pages(slots_.data(), want * sizeof(Slot));
  slots_.assign(want, Slot{0, EMPTY});
  mask_ = want - 1;
  for (const Slot& s : old) {
    if (s.value == EMPTY) continue;
    size_t i = s.hash & mask_;
    while (slots_[i].value != EMPTY) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

void TextIndex::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void TextIndex::insert(uint64_t hash, uint32_t value) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  size_t i = hash & mask_;
  while (slots_[i].value != EMPTY) i = (i + 1) & mask_;
  slots_[i] = Slot{hash, value};
  ++size_;
}

}  // namespace detail

namespace {

constexpr uint64_t MAX_POOL = std::numeric_limits<uint32_t>::max();
constexpr uint64_t MAX_NODES = std::numeric_limits<uint32_t>::max();  // 2^32 - 1; indices stay below it
constexpr uint32_t NO_NODE = std::numeric_limits<uint32_t>::max();

// Merges `update` into `base`: entries whose value is null or "" are skipped.
std::string merge_props(std::string_view old_text, std::string_view new_text) {
  std::optional<json::Value> old_v = json::parse(is_valid_utf8(old_text) ? old_text : std::string_view("{}"));
  if (!old_v || !old_v->is_object()) return std::string(new_text);
  std::optional<json::Value> new_v = json::parse(new_text);
  if (!new_v || !new_v->is_object()) return std::string(new_text);
  json::Object& dst = old_v->as_object();
  for (const auto& [key, value] : new_v->as_object()) {
    if (value.is_null() || (value.is_string() && value.as_string().empty())) continue;
    dst.set(key, value);
  }
  return json::to_text(*old_v);
}

}  // namespace

void GraphBuilder::fail(const char* why) {
  if (!error_) error_ = Error(why);
}

const uint32_t* GraphBuilder::find_interned(std::string_view text, uint64_t h) const {
  return interned_.find(text, h, [this](uint32_t i) { return this->text(interned_strs_[i]); });
}

namespace detail {

TextPool::TextPool(TextPool&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TextPool& TextPool::operator=(TextPool&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

TextPool::~TextPool() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

// The pool is mapped directly, in whole 2 MiB blocks: growing it moves the
// page mappings (mremap) instead of copying the bytes into fresh memory, and
// the blocks can be backed by huge pages. realloc only remaps blocks it got
// from mmap itself, and glibc serves blocks of up to 32 MiB from its heap
// once a large block has been freed, so there every doubling copied the
// pool into pages that each cost a fault.
void TextPool::reserve(size_t n) {
  if (n <= capacity_) return;
  constexpr size_t BLOCK = size_t{2} << 20;
  if (n > std::numeric_limits<size_t>::max() - BLOCK) throw std::bad_alloc();
  const size_t want = (n + BLOCK - 1) / BLOCK * BLOCK;
  void* p = data_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = want;
  advise_huge_pages(data_, capacity_);
}

void TextPool::append(std::string_view text) {
  if (text.empty()) return;
  if (text.size() > capacity_ - size_) {
    // A text taken from the pool itself moves with it.
    const std::less<const char*> before;
    const bool inside = data_ != nullptr && !before(text.data(), data_) && before(text.data(), data_ + size_);
    const size_t at = inside ? static_cast<size_t>(text.data() - data_) : 0;
    reserve(std::max(size_ + text.size(), std::max<size_t>(capacity_ * 2, 4096)));
    if (inside) text = std::string_view(data_ + at, text.size());
  }
  std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

}  // namespace detail

uint32_t GraphBuilder::intern_index(std::string_view text, uint64_t h) {
  if (const uint32_t* i = find_interned(text, h)) return *i;
  if (pool_.size() + text.size() > MAX_POOL || interned_strs_.size() >= MAX_NODES) {
    fail("graph too large: the string pool would exceed 4 GiB");
    return NO_TEXT;
  }
  Str s{static_cast<uint32_t>(pool_.size()), static_cast<uint32_t>(text.size())};
  pool_.append(text);
  const auto i = static_cast<uint32_t>(interned_strs_.size());
  interned_.insert(h, i);
  interned_strs_.push_back(s);
  return i;
}

Str GraphBuilder::intern(std::string_view text) {
  const uint32_t i = intern_index(text, hash_text(text));
  return i == NO_TEXT ? Str{} : interned_strs_[i];
}

std::optional<uint32_t> GraphBuilder::find(std::string_view id) const {
  const uint32_t* i = index_.find(id, hash_text(id), [this](uint32_t n) { return text(nodes_[n].id); });
  if (!i) return std::nullopt;
  return *i;
}

uint32_t GraphBuilder::upsert_node(NodeKind kind, std::string_view id, std::string_view name,
                                   std::string_view props) {
  return upsert_node(kind, id, name, props, TextHashes::of(id, name, props));
}

uint32_t GraphBuilder::upsert_node(NodeKind kind, std::string_view id, std::string_view name, std::string_view props,
                                   const TextHashes& hashes) {
  if (error_) return NO_NODE;
  url_index_.reset();
  const uint64_t h = hashes.id;
  const uint32_t* found = index_.find(id, h, [this](uint32_t n) { return text(nodes_[n].id); });
  if (!found) {
    if (nodes_.size() >= MAX_NODES) {
      fail("graph too large: more than 2^32 - 1 nodes");
      return NO_NODE;
    }
    NodeTexts texts;
    // In the order build() lays a node's texts out in, so that the pool of
    // a batch without updates is already the graph's.
    texts.id = intern_index(id, hashes.id);
    texts.name = intern_index(name, hashes.name);
    texts.props = intern_index(props, hashes.props);
    if (error_) return NO_NODE;
    Node n;
    n.kind = kind;
    n.name = interned_strs_[texts.name];
    n.props = interned_strs_[texts.props];
    n.id = interned_strs_[texts.id];
    const auto i = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(n);
    node_texts_.push_back(texts);
    index_.insert(h, i);
    return i;
  }
  const uint32_t i = *found;
  // merge_props may not hold views into the pool across intern(): copy first.
  std::string merged = merge_props(text(nodes_[i].props), props);
  const uint32_t p = intern_index(merged, hash_text(merged));
  const uint32_t nm = name.empty() ? node_texts_[i].name : intern_index(name, hashes.name);
  if (error_) return NO_NODE;
  Node& n = nodes_[i];
  n.props = interned_strs_[p];
  n.name = interned_strs_[nm];
  n.kind = kind;
  node_texts_[i].props = p;
  node_texts_[i].name = nm;
  if (!removed_.empty()) {
    if (auto it = removed_.find(id); it != removed_.end()) removed_.erase(it);
  }
  return i;
}

void GraphBuilder::add_edge(uint32_t src, RelType rel, std::string_view dst_id) {
  add_edge(src, rel, dst_id, hash_text(dst_id));
}

void GraphBuilder::add_edge(uint32_t src, RelType rel, std::string_view dst_id, uint64_t dst_hash) {
  if (const uint32_t* dst = index_.find(dst_id, dst_hash, [this](uint32_t n) { return text(nodes_[n].id); })) {
    pending_edges_.push_back(PendingEdge{0, 0, src, *dst, rel});
    return;
  }
  pending_edges_.push_back(PendingEdge{edge_ids_.size(), static_cast<uint32_t>(dst_id.size()), src, NO_NODE, rel});
  edge_ids_.append(dst_id);
}

bool GraphBuilder::remove_node_by_url(std::string_view url) {
  if (!url_index_) {
    url_index_.emplace();
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
      std::string_view props = text(nodes_[i].props);
      // Only a text that names the key (possibly through an escape) can hold it.
      if (props.find("url") == std::string_view::npos && props.find("\\u") == std::string_view::npos) continue;
      VYR_CHECK(is_valid_utf8(props), "string_pool utf8");
      std::optional<json::Value> v = json::parse(props);
      if (!v) continue;
      const std::string* u = v->get_string("url");
      if (u) url_index_->try_emplace(url_match_key(*u), i);
    }
  }
  auto it = url_index_->find(url_match_key(url));
  if (it == url_index_->end()) return false;
  removed_.emplace(text(nodes_[it->second].id));
  return true;
}

namespace {

// An order to record a graph's edges in (positions in its out-edge vector)
// so that build() lays both directions out again as they are. build() keeps
// each source's and each destination's edges in recording order, so any
// order that keeps both orders works; source after source would reorder
// the destinations' rows, and a merge of nothing would change the file.
// Each in-edge is matched with its out-edge (the k-th of identical edges
// with the k-th), and the edges are sorted topologically under "follows in
// its source's row" and "follows in its destination's row". A file whose
// two directions disagree (possible only when crafted) keeps the source
// order for the edges past the disagreement.
std::vector<uint32_t> recording_order(const GraphView& g, const std::vector<uint32_t>& src) {
  const auto m = static_cast<uint32_t>(g.edges.size());
  std::vector<uint32_t> order;
  order.reserve(m);
  auto source_order = [&] {
    order.clear();
    for (uint32_t k = 0; k < m; ++k) order.push_back(k);
    return order;
  };
  if (g.in_edges.size() != m) return source_order();
  struct Key {
    uint32_t s, d;
    uint8_t rel;
    uint32_t at;
    bool operator<(const Key& o) const { return std::tie(s, d, rel, at) < std::tie(o.s, o.d, o.rel, o.at); }
  };
  std::vector<Key> outs(m), ins(m);
  for (uint32_t k = 0; k < m; ++k) outs[k] = Key{src[k], g.edges[k].node, static_cast<uint8_t>(g.edges[k].rel), k};
  for (uint32_t d = 0; d < g.node_count(); ++d)
    for (uint32_t j = g.in_offsets[d]; j < g.in_offsets[d + 1]; ++j)
      ins[j] = Key{g.in_edges[j].node, d, static_cast<uint8_t>(g.in_edges[j].rel), j};
  std::sort(outs.begin(), outs.end());
  std::sort(ins.begin(), ins.end());
  std::vector<uint32_t> out_of_in(m);
  for (uint32_t t = 0; t < m; ++t) {
    if (outs[t].s != ins[t].s || outs[t].d != ins[t].d || outs[t].rel != ins[t].rel) return source_order();
    out_of_in[ins[t].at] = outs[t].at;
  }
  outs = {};
  ins = {};
  constexpr uint32_t NONE = UINT32_MAX;
  std::vector<uint32_t> next_in_row(m, NONE);
  std::vector<uint8_t> waiting(m, 0);
  for (uint32_t d = 0; d < g.node_count(); ++d)
    for (uint32_t j = g.in_offsets[d] + 1; j < g.in_offsets[d + 1]; ++j) {
      next_in_row[out_of_in[j - 1]] = out_of_in[j];
      ++waiting[out_of_in[j]];
    }
  for (uint32_t k = 1; k < m; ++k) waiting[k] += src[k] == src[k - 1];
  std::vector<uint32_t> ready;
  for (uint32_t k = 0; k < m; ++k)
    if (waiting[k] == 0) ready.push_back(k);
  while (!ready.empty()) {
    const uint32_t k = ready.back();
    ready.pop_back();
    order.push_back(k);
    if (k + 1 < m && src[k + 1] == src[k] && --waiting[k + 1] == 0) ready.push_back(k + 1);
    if (next_in_row[k] != NONE && --waiting[next_in_row[k]] == 0) ready.push_back(next_in_row[k]);
  }
  if (order.size() < m) {
    std::vector<uint8_t> placed(m, 0);
    for (uint32_t k : order) placed[k] = 1;
    for (uint32_t k = 0; k < m; ++k)
      if (!placed[k]) order.push_back(k);
  }
  return order;
}

}  // namespace

GraphBuilder GraphBuilder::from_graph(const Graph& graph) {
  GraphBuilder b;
  const GraphView g = graph.view();
  b.pool_.reserve(g.string_pool.size());
  b.nodes_.reserve(g.nodes.size());
  b.node_texts_.reserve(g.nodes.size());
  b.index_.reserve(g.nodes.size());
  b.interned_.reserve(g.nodes.size() * 2);
  for (const Node& n : g.nodes) {
    std::string_view id = g.str(n.id), name = g.str(n.name), props = g.str(n.props);
    VYR_CHECK(is_valid_utf8(id) && is_valid_utf8(name) && is_valid_utf8(props), "string_pool utf8");
    b.upsert_node(n.kind, id, name, props);
  }
  std::vector<uint32_t> src(g.edges.size());
  for (uint32_t i = 0; i < g.node_count(); ++i)
    for (uint32_t k = g.out_offsets[i]; k < g.out_offsets[i + 1]; ++k) src[k] = i;
  for (uint32_t k : recording_order(g, src)) {
    const Edge& e = g.edges[k];
    b.add_edge(src[k], e.rel, g.str(g.nodes[e.node].id));
  }
  return b;
}

namespace {

struct Resolved {
  uint32_t src, dst;
  RelType rel;
};

// Indices into `edges` grouped by source in recording order: a compressed
// row per node, as the file stores out-edges.
struct Rows {
  std::vector<uint32_t> offsets, order;
  Rows(const std::vector<Resolved>& edges, uint32_t nodes) : offsets(size_t{nodes} + 1, 0), order(edges.size()) {
    for (const Resolved& r : edges) ++offsets[r.src + 1];
    for (uint32_t i = 0; i < nodes; ++i) offsets[i + 1] += offsets[i];
    std::vector<uint32_t> next(offsets.begin(), offsets.end() - 1);
    for (uint32_t k = 0; k < edges.size(); ++k) order[next[edges[k].src]++] = k;
  }
  std::span<const uint32_t> of(uint32_t node) const {
    return std::span<const uint32_t>(order).subspan(offsets[node], offsets[node + 1] - offsets[node]);
  }
};

// Drops every edge that repeats an earlier one (same source, type and
// destination): a page merged again records all its edges again, and they
// would otherwise pile up with every re-crawl. Rows are short, so a row is
// searched directly unless it is long.
void drop_repeated_edges(std::vector<Resolved>& edges, const Rows& rows, uint32_t nodes) {
  constexpr size_t SHORT_ROW = 32;
  std::vector<uint8_t> repeated(edges.size(), 0);
  bool any = false;
  std::unordered_set<uint64_t> seen;
  auto key = [&](uint32_t k) { return uint64_t{edges[k].dst} << 8 | static_cast<uint8_t>(edges[k].rel); };
  for (uint32_t i = 0; i < nodes; ++i) {
    const std::span<const uint32_t> row = rows.of(i);
    if (row.size() <= SHORT_ROW) {
      for (size_t a = 1; a < row.size(); ++a)
        for (size_t b = 0; b < a; ++b)
          if (key(row[a]) == key(row[b])) {
            repeated[row[a]] = 1;
            any = true;
            break;
          }
    } else {
      seen.clear();
      for (uint32_t k : row)
        if (!seen.insert(key(k)).second) repeated[k] = any = true;
    }
  }
  if (!any) return;
  size_t kept = 0;
  for (size_t k = 0; k < edges.size(); ++k)
    if (!repeated[k]) edges[kept++] = edges[k];
  edges.resize(kept);
}

// Extends the removal to what only removed nodes pointed to: a node that
// loses its last referrer from the surviving graph goes too, and so on down
// (a removed product takes its offers and ratings, a review its author).
// A node any surviving node still points to stays.
void remove_orphans(const std::vector<Resolved>& edges, const Rows& rows, std::vector<uint8_t>& removed) {
  std::vector<uint32_t> live_referrers(removed.size(), 0);
  for (const Resolved& r : edges)
    if (!removed[r.src]) ++live_referrers[r.dst];
  std::vector<uint32_t> pending;
  for (uint32_t i = 0; i < removed.size(); ++i)
    if (removed[i]) pending.push_back(i);
  while (!pending.empty()) {
    const uint32_t gone = pending.back();
    pending.pop_back();
    for (uint32_t k : rows.of(gone)) {
      const uint32_t d = edges[k].dst;
      if (removed[d] || live_referrers[d] != 0) continue;
      removed[d] = 1;
      for (uint32_t j : rows.of(d)) --live_referrers[edges[j].dst];
      pending.push_back(d);
    }
  }
}

}  // namespace

Result<Graph> GraphBuilder::build() && {
  Result<PooledGraph> pooled = std::move(*this).build_pooled();
  if (!pooled.ok()) return pooled.error();
  Graph g = std::move(pooled->graph);
  size_t size = 0;
  for (std::string_view piece : pooled->pool) size += piece.size();
  g.string_pool.reserve(size);
  advise_huge_pages(g.string_pool.data(), g.string_pool.capacity());
  for (std::string_view piece : pooled->pool) g.string_pool.append(piece);
  return g;
}

Result<PooledGraph> GraphBuilder::build_pooled() && {
  if (error_) return *error_;
  const uint32_t n_old = static_cast<uint32_t>(nodes_.size());

  std::vector<Resolved> resolved;
  resolved.reserve(pending_edges_.size());
  for (const PendingEdge& e : pending_edges_) {
    if (e.src >= n_old) continue;
    if (e.dst != NO_NODE) {
      resolved.push_back(Resolved{e.src, e.dst, e.rel});
    } else if (std::optional<uint32_t> dst = find(std::string_view(edge_ids_).substr(e.dst_off, e.dst_len))) {
      resolved.push_back(Resolved{e.src, *dst, e.rel});
    }
  }
  if (resolved.size() > std::numeric_limits<uint32_t>::max())
    return Error("graph too large: 2^32 or more edges");
  pending_edges_ = {};
  edge_ids_ = {};

  std::vector<uint8_t> removed(n_old, 0);
  {
    const Rows rows(resolved, n_old);
    if (!removed_.empty()) {
      for (uint32_t i = 0; i < n_old; ++i) removed[i] = removed_.count(text(nodes_[i].id)) != 0;
      remove_orphans(resolved, rows, removed);
    }
    drop_repeated_edges(resolved, rows, n_old);
  }

  // Survivors keep their relative order.
  std::vector<uint32_t> new_index(n_old, NO_NODE);
  uint32_t n_new = 0;
  for (uint32_t i = 0; i < n_old; ++i)
    if (!removed[i]) new_index[i] = n_new++;

  PooledGraph out;
  Graph& g = out.graph;
  g.nodes.reserve(n_new);
  {
    // Every text is interned once, so equal texts are the same interned
    // text: the first use of each is found again by its index. A text that
    // lies right after the previous one in the builder's pool extends the
    // current piece: the pool of a batch without updates or removals is
    // one piece.
    std::vector<Str> placed(interned_strs_.size(), Str{NO_TEXT, 0});
    const std::string_view all = pool_.view();
    uint32_t size = 0;
    auto place = [&](uint32_t k) {
      Str& s = placed[k];
      if (s.off != NO_TEXT) return s;
      const Str old = interned_strs_[k];
      s = Str{size, old.len};
      size += old.len;
      if (old.len == 0) return s;
      std::vector<std::string_view>& pieces = out.pool;
      if (!pieces.empty() && pieces.back().data() + pieces.back().size() == all.data() + old.off) {
        pieces.back() = std::string_view(pieces.back().data(), pieces.back().size() + old.len);
      } else {
        pieces.push_back(all.substr(old.off, old.len));
      }
      return s;
    };
    for (uint32_t i = 0; i < n_old; ++i) {
      if (new_index[i] == NO_NODE) continue;
      const NodeTexts& t = node_texts_[i];
      Node n;
      n.kind = nodes_[i].kind;
      n.id = place(t.id);
      n.name = place(t.name);
      n.props = place(t.props);
      g.nodes.push_back(n);
    }
  }

  size_t kept = 0;
  for (const Resolved& r : resolved)
    if (new_index[r.src] != NO_NODE && new_index[r.dst] != NO_NODE)
      resolved[kept++] = Resolved{new_index[r.src], new_index[r.dst], r.rel};
  resolved.resize(kept);

  // Lay out both directions by counting: each group keeps the recording
  // order without a per-node list.
  auto lay_out = [&](bool by_src, std::vector<Edge>& edges, std::vector<uint32_t>& offsets) {
    offsets.assign(size_t{n_new} + 1, 0);
    for (const Resolved& r : resolved) ++offsets[(by_src ? r.src : r.dst) + 1];
    for (uint32_t i = 0; i < n_new; ++i) offsets[i + 1] += offsets[i];
    edges.resize(resolved.size());
    std::vector<uint32_t> next(offsets.begin(), offsets.end() - 1);
    for (const Resolved& r : resolved) {
      Edge& e = edges[next[by_src ? r.src : r.dst]++];
      e.rel = r.rel;
      e.node = by_src ? r.dst : r.src;
    }
  };
  lay_out(true, g.edges, g.out_offsets);
  lay_out(false, g.in_edges, g.in_offsets);
  out.storage = std::move(pool_);
  return out;
}

}  // namespace vyr
