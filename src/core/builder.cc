#include "core/builder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <xxhash.h>

#include "core/huge_pages.h"
#include "core/json.h"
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

GraphBuilder::Pool::Pool(Pool&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

GraphBuilder::Pool& GraphBuilder::Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

GraphBuilder::Pool::~Pool() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

// The pool is mapped directly, in whole 2 MiB blocks: growing it moves the
// page mappings (mremap) instead of copying the bytes into fresh memory, and
// the blocks can be backed by huge pages. realloc only remaps blocks it got
// from mmap itself, and glibc serves blocks of up to 32 MiB from its heap
// once a large block has been freed, so there every doubling copied the
// pool into pages that each cost a fault.
void GraphBuilder::Pool::reserve(size_t n) {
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

void GraphBuilder::Pool::append(std::string_view text) {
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
    texts.name = intern_index(name, hashes.name);
    texts.props = intern_index(props, hashes.props);
    texts.id = intern_index(id, hashes.id);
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
  pending_edges_.push_back(PendingEdge{edge_ids_.size(), static_cast<uint32_t>(dst_id.size()), src, rel});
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
      if (u) url_index_->try_emplace(*u, i);
    }
  }
  auto it = url_index_->find(url);
  if (it == url_index_->end()) return false;
  removed_.emplace(text(nodes_[it->second].id));
  return true;
}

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
  for (uint32_t i = 0; i < g.node_count(); ++i)
    for (const Edge& e : g.out_edges_of(i)) b.add_edge(i, e.rel, g.str(g.nodes[e.node].id));
  return b;
}

Result<Graph> GraphBuilder::build() && {
  if (error_) return *error_;
  const uint32_t n_old = static_cast<uint32_t>(nodes_.size());

  // Survivors keep their relative order.
  std::vector<uint32_t> new_index(n_old, NO_NODE);
  uint32_t n_new = 0;
  for (uint32_t i = 0; i < n_old; ++i)
    if (removed_.empty() || !removed_.count(text(nodes_[i].id))) new_index[i] = n_new++;

  Graph g;
  g.string_pool.reserve(pool_.size());
  advise_huge_pages(g.string_pool.data(), g.string_pool.capacity());
  g.nodes.reserve(n_new);
  {
    // Every text is interned once, so equal texts are the same interned
    // text: the first copy of each is found again by its index.
    std::vector<Str> copied(interned_strs_.size(), Str{NO_TEXT, 0});
    auto copy = [&](uint32_t k) {
      Str& s = copied[k];
      if (s.off != NO_TEXT) return s;
      const Str old = interned_strs_[k];
      s = Str{static_cast<uint32_t>(g.string_pool.size()), old.len};
      g.string_pool.append(text(old));
      return s;
    };
    for (uint32_t i = 0; i < n_old; ++i) {
      if (new_index[i] == NO_NODE) continue;
      const NodeTexts& t = node_texts_[i];
      Node n;
      n.kind = nodes_[i].kind;
      n.id = copy(t.id);
      n.name = copy(t.name);
      n.props = copy(t.props);
      g.nodes.push_back(n);
    }
  }

  // Resolve destinations, then lay out both directions by counting: each
  // group keeps the recording order without a per-node list.
  struct Resolved {
    uint32_t src, dst;
    RelType rel;
  };
  std::vector<Resolved> resolved;
  resolved.reserve(pending_edges_.size());
  for (const PendingEdge& e : pending_edges_) {
    if (e.src >= n_old || new_index[e.src] == NO_NODE) continue;
    std::optional<uint32_t> dst = find(std::string_view(edge_ids_).substr(e.dst_off, e.dst_len));
    if (!dst || new_index[*dst] == NO_NODE) continue;
    resolved.push_back(Resolved{new_index[e.src], new_index[*dst], e.rel});
  }
  if (resolved.size() > std::numeric_limits<uint32_t>::max())
    return Error("graph too large: 2^32 or more edges");
  pending_edges_ = {};
  edge_ids_ = {};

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
  return g;
}

}  // namespace vyr
