// The mutable graph under construction. Nodes are found again by their id
// alone, so a product seen twice is updated in place; edges name their
// destination by id and are resolved only in build(); every text is stored
// once in the pool.
//
// Not thread-safe: one owner, fed on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/graph.h"

namespace vyr {

namespace detail {
// Open-addressing table of 32-bit payloads whose keys are texts the owner can
// reproduce from the payload (a pool slice, a node's id), so no key is stored
// twice.
class TextIndex {
 public:
  template <class KeyOf>
  const uint32_t* find(std::string_view key, uint64_t hash, KeyOf key_of) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.value == EMPTY) return nullptr;
      if (s.hash == hash && key_of(s.value) == key) return &s.value;
    }
  }
  void insert(uint64_t hash, uint32_t value);  // the key must be absent
  // Brings the slot a lookup of `hash` starts at into the cache.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask_]);
  }
  void reserve(size_t n);
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t EMPTY = UINT32_MAX;
  struct Slot {
    uint64_t hash;
    uint32_t value;
  };
  void grow();
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// A growable byte buffer, mapped in whole 2 MiB blocks and grown by
// remapping them, so a pool of many megabytes is neither copied nor
// touched afresh at each doubling; the blocks ask for huge pages. A move
// keeps the bytes where they are.
class TextPool {
 public:
  TextPool() = default;
  TextPool(TextPool&& other) noexcept;
  TextPool& operator=(TextPool&& other) noexcept;
  ~TextPool();
  void append(std::string_view text);
  void reserve(size_t n);
  size_t size() const { return size_; }
  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
}  // namespace detail

uint64_t hash_text(std::string_view text);

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return hash_text(s); }
};

// A built graph whose string pool is still the builder's: `graph` holds
// every vector but string_pool (left empty), and the pool is the bytes of
// `pool`, in order, each a run of texts lying together in `storage`. A
// writer then never gathers the pool, most of a graph's bytes, into one
// more buffer.
struct PooledGraph {
  Graph graph;
  std::vector<std::string_view> pool;
  detail::TextPool storage;
};

class GraphBuilder {
 public:
  GraphBuilder() = default;
  GraphBuilder(GraphBuilder&&) = default;
  GraphBuilder& operator=(GraphBuilder&&) = default;

  // A builder holding an owned graph's nodes (same indices, props unchanged)
  // and edges, recorded so that build() gives both directions of a graph
  // build() made their present order: with nothing else fed in, build()
  // reproduces the graph. Throws Fault("string_pool utf8") when a pool text is not
  // UTF-8 (possible only with a file that passed the store's layout checks).
  static GraphBuilder from_graph(const Graph& graph);

  // Adds the node, or updates the node with the same id: props objects are
  // merged (null and "" entries of the update skipped), a non-empty name
  // replaces the old one, the kind is overwritten, a removal mark is cleared.
  // Texts must be valid UTF-8. Returns the builder index.
  uint32_t upsert_node(NodeKind kind, std::string_view id, std::string_view name, std::string_view props);

  // hash_text of an upsert's three texts, worked out ahead (on the thread
  // that produced the texts), so that the thread feeding the builder does
  // not hash them again.
  struct TextHashes {
    uint64_t id, name, props;
    static TextHashes of(std::string_view id, std::string_view name, std::string_view props) {
      return {hash_text(id), hash_text(name), hash_text(props)};
    }
  };
  // The same upsert with the texts' hashes given; they must be the texts'.
  uint32_t upsert_node(NodeKind kind, std::string_view id, std::string_view name, std::string_view props,
                       const TextHashes& hashes);
  // Brings the table slots such an upsert starts at into the cache, for a
  // caller that knows its next upserts a little ahead.
  void prefetch(const TextHashes& hashes) const {
    index_.prefetch(hashes.id);
    interned_.prefetch(hashes.name);
    interned_.prefetch(hashes.props);
  }

  // Records an edge to the node whose id is `dst_id`. Unknown sources or
  // destinations are dropped in build(), and so is an edge that repeats an
  // earlier one (same source, type and destination).
  void add_edge(uint32_t src, RelType rel, std::string_view dst_id);
  // The same with hash_text(dst_id) given.
  void add_edge(uint32_t src, RelType rel, std::string_view dst_id, uint64_t dst_hash);

  Str intern(std::string_view text);

  // Marks the first node (builder order) whose props hold a "url" naming the
  // same page as `url` (url_match_key: scheme and host in any case, no
  // fragment) for removal in build(). Returns whether one was found.
  bool remove_node_by_url(std::string_view url);

  size_t node_count() const { return nodes_.size(); }
  std::string_view text(Str s) const { return pool_.view().substr(s.off, s.len); }
  const Node& node(uint32_t i) const { return nodes_[i]; }
  // The index of the node with this id, if any.
  std::optional<uint32_t> find(std::string_view id) const;

  // Drops removed nodes and their edges, and with them every node that only
  // removed nodes pointed to (recursively), compacts the pool and lays the edges
  // out in compressed rows. Fails only when the graph outgrew the 32-bit
  // limits (a pool of 4 GiB, 2^32 - 1 nodes) while it was being fed; the
  // builder then stopped accepting data rather than wrap around.
  Result<Graph> build() &&;
  // The same graph, its pool left in pieces (see PooledGraph).
  Result<PooledGraph> build_pooled() &&;

 private:
  // An edge whose destination already had a node when it was recorded
  // holds that node's index: indices never change while the builder lives,
  // and the node is then still in the cache, where build() would look it up
  // cold. The others keep the id, found in build().
  struct PendingEdge {
    uint64_t dst_off;  // into edge_ids_, when dst is NO_NODE
    uint32_t dst_len;
    uint32_t src;
    uint32_t dst;
    RelType rel;
  };

  // The interned text's position in interned_strs_, or NO_TEXT when the pool
  // is full.
  uint32_t intern_index(std::string_view text, uint64_t h);
  const uint32_t* find_interned(std::string_view text, uint64_t h) const;
  void fail(const char* why);

  static constexpr uint32_t NO_TEXT = UINT32_MAX;
  // Which interned texts a node's id, name and props are, so that build()
  // copies each text once without comparing texts again.
  struct NodeTexts {
    uint32_t id, name, props;
  };

  detail::TextPool pool_;
  std::vector<Node> nodes_;
  std::vector<NodeTexts> node_texts_;  // parallel to nodes_
  std::vector<PendingEdge> pending_edges_;
  std::string edge_ids_;
  std::vector<Str> interned_strs_;    // payloads of interned_
  detail::TextIndex interned_;        // text -> position in interned_strs_
  detail::TextIndex index_;           // node id -> builder index
  std::unordered_set<std::string, TextHash, std::equal_to<>> removed_;
  // url -> first node index, built on the first removal and dropped by any
  // upsert, so a batch of removals parses every node's props once.
  std::optional<std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>> url_index_;
  std::optional<Error> error_;
};

}  // namespace vyr
