/*
 * Records a page's builder calls as offsets into one growing text buffer plus a list of ops, then
 * replays them in order against a GraphBuilder. Upserts are numbered as they are recorded, so an
 * edge names its source by upsert position, and replay maps that position to the id the builder
 * returns. Buffers given back by recycle go to one process-wide pool of at most 16, which
 * reusing_storage draws from. The file also holds the product-evidence test, one body serving both
 * plain and merged objects.
 */
#include "extract/records.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vyr::extract {

namespace {

bool is_non_empty_string(const json::Value* v) { return v != nullptr && v->is_string() && !v->as_string().empty(); }

}  // namespace

// Storage given back by recordings already replayed. Shared by all threads:
// pages are recorded on the workers and replayed on the folding thread.
class RecordedWrites::Spares {
 public:
  using Storage = std::pair<std::string, std::vector<Op>>;

  Spares() { kept_.reserve(MAX_KEPT); }  // giving back never allocates

  bool take(Storage& out) {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return false;
    // Hands out the most recently given storage; its string and vector come back empty but keep
    // their capacity.
    out = std::move(kept_.back());
    kept_.pop_back();
    return true;
  }

  void give(Storage&& storage) {
    // Neither a recording that never grew nor one far larger than pages
    // usually make is worth holding on to.
    if (storage.first.capacity() < MIN_TEXT_BYTES || storage.first.capacity() > MAX_TEXT_BYTES) return;
    // Clearing keeps the capacity, so the next page writes into memory that is already allocated.
    storage.first.clear();
    storage.second.clear();
    std::lock_guard lock(mutex_);
    // Once 16 are kept, the storage is freed here when it goes out of scope.
    if (kept_.size() < MAX_KEPT) kept_.push_back(std::move(storage));
  }

  static Spares& instance() {
    static Spares* s = new Spares;  // never destroyed: recordings may outlive static destruction
    return *s;
  }

 private:
  static constexpr size_t MAX_KEPT = 16;
  static constexpr size_t MIN_TEXT_BYTES = 256;
  static constexpr size_t MAX_TEXT_BYTES = size_t{1} << 20;
  std::mutex mutex_;
  std::vector<Storage> kept_;
};

RecordedWrites RecordedWrites::reusing_storage() {
  RecordedWrites writes;
  Spares::Storage storage;
  if (Spares::instance().take(storage)) {
    writes.text_ = std::move(storage.first);
    writes.ops_ = std::move(storage.second);
  }
  return writes;
}

void RecordedWrites::recycle() {
  // The whole recording is then reset, upserts_ and site_ included, so upsert positions restart at
  // 0.
  Spares::instance().give({std::move(text_), std::move(ops_)});
  *this = RecordedWrites{};
}

bool is_shop_kind(NodeKind kind) {
  switch (kind) {
    case NodeKind::Product:
    case NodeKind::Offer:
    case NodeKind::Variant:
    case NodeKind::Review:
    case NodeKind::AggregateRating:
      return true;
    default:
      return false;
  }
}

bool is_absolute_http(std::string_view id) {
  auto starts_nocase = [&](std::string_view prefix) {
    if (id.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = id[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_nocase("http://") || starts_nocase("https://");
}

std::string qualified_id(NodeKind kind, std::string_view id, std::string_view site) {
  std::string out;
  if (is_shop_kind(kind) && !is_absolute_http(id)) out.append(site).push_back(SITE_MARK);
  out.append(id);
  return out;
}

size_t RecordedWrites::append_id(NodeKind kind, std::string_view id) {
  const size_t at = text_.size();
  // Unlike qualified_id, nothing is prefixed while no site has been set.
  if (site_ && is_shop_kind(kind) && !is_absolute_http(id)) text_.append(*site_).push_back(SITE_MARK);
  text_.append(id);
  return text_.size() - at;
}

uint32_t RecordedWrites::upsert_node(NodeKind kind, std::string_view id, std::string_view name, std::string_view props) {
  const size_t at = text_.size();
  const size_t id_len = append_id(kind, id);
  text_.append(name).append(props);
  return record_upsert(kind, at, id_len, name.size());
}

uint32_t RecordedWrites::record_upsert(NodeKind kind, size_t at, size_t id_len, size_t name_len) {
  const std::string_view text = std::string_view(text_).substr(at);
  // Props are whatever lies past the id and name, which covers text a write_props callback
  // appended directly.
  const size_t props_len = text.size() - id_len - name_len;
  ops_.push_back(Op{kind, RelType::Offers, NEW_NODE, at, id_len, name_len, props_len,
                    GraphBuilder::TextHashes::of(text.substr(0, id_len), text.substr(id_len, name_len),
                                                 text.substr(id_len + name_len))});
  // Returns the count before the increment, so the first upsert is at position 0, matching its
  // slot in replay's index.
  return upserts_++;
}

void RecordedWrites::add_edge(uint32_t src, RelType rel, std::string_view dst_id) {
  // The kind of node an edge of this type points to, for its id's form.
  NodeKind dst = NodeKind::Brand;
  switch (rel) {
    case RelType::Offers: dst = NodeKind::Offer; break;
    case RelType::Review: dst = NodeKind::Review; break;
    case RelType::AggregateRating: dst = NodeKind::AggregateRating; break;
    case RelType::IsVariantOf: dst = NodeKind::Product; break;
    case RelType::HasVariant: dst = NodeKind::Variant; break;
    default: break;
  }
  const size_t at = text_.size();
  const size_t len = append_id(dst, dst_id);
  const std::string_view id = std::string_view(text_).substr(at, len);
  // Replay reads only rel, src, the text span and hashes.id for an edge; its kind is not used.
  ops_.push_back(Op{NodeKind::Product, rel, src, at, len, 0, 0, {hash_text(id), 0, 0}});
}

void RecordedWrites::replay(GraphBuilder& builder) const {
  std::vector<uint32_t> index;
  index.reserve(upserts_);
  const std::string_view text = text_;
  // The builder's lookups miss the cache more often than not; the upserts a
  // few places ahead are announced so that their slots are on the way.
  constexpr size_t AHEAD = 4;
  for (size_t k = 0; k < std::min(AHEAD, ops_.size()); ++k)
    if (ops_[k].src == NEW_NODE) builder.prefetch(ops_[k].hashes);
  for (size_t k = 0; k < ops_.size(); ++k) {
    if (k + AHEAD < ops_.size() && ops_[k + AHEAD].src == NEW_NODE) builder.prefetch(ops_[k + AHEAD].hashes);
    const Op& op = ops_[k];
    const std::string_view a = text.substr(op.at, op.len_a);
    if (op.src == NEW_NODE) {
      const std::string_view name = text.substr(op.at + op.len_a, op.len_b);
      const std::string_view props = text.substr(op.at + op.len_a + op.len_b, op.len_c);
      index.push_back(builder.upsert_node(op.kind, a, name, props, op.hashes));
    } else {
      // Valid because every upsert pushes to index in recording order, and an edge's src is a
      // position returned by an earlier upsert_node.
      builder.add_edge(index[op.src], op.rel, a, op.hashes.id);
    }
  }
}

namespace {

template <class Find>
bool has_product_signal_in(Find find) {
  // price_cents counts when present with any non-null value, whereas the keys below need non-empty
  // strings.
  if (const json::Value* cents = find("price_cents"); cents != nullptr && !cents->is_null()) return true;
  for (std::string_view key : {"price", "image", "sku", "gtin", "gtin13", "mpn"}) {
    if (is_non_empty_string(find(key))) return true;
  }
  const json::Value* url = find("url");
  if (url == nullptr || !url->is_string()) return false;
  const std::string& u = url->as_string();
  // A case-sensitive substring test, so "/Products/" does not count.
  return u.find("/products/") != std::string::npos || u.find("/product/") != std::string::npos;
}

}  // namespace

bool has_product_signal(const json::Object& object) {
  return has_product_signal_in([&](std::string_view key) { return object.find(key); });
}

bool has_product_signal(const json::Object& base, const json::Object& overrides) {
  return has_product_signal_in([&](std::string_view key) {
    const json::Value* v = overrides.find(key);
    // An override wins for its key even when it is null: an override price of null hides a base
    // price of "9.99".
    return v != nullptr ? v : base.find(key);
  });
}

}  // namespace vyr::extract
