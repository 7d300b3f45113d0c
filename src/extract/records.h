// What the source readers hand on: the records they read from a page, the
// product-evidence test they all apply, and the recording of the builder
// calls a page's ingestion makes. Readers include this, not the pipeline
// that drives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/builder.h"
#include "core/graph.h"
#include "core/json.h"

namespace vyr::extract {

// One itemprop="offers" item of a microdata product; texts as found.
struct MicrodataOffer {
  std::optional<std::string> price;  // its price, else lowPrice
  std::optional<std::string> currency;
  std::optional<std::string> availability;
  std::optional<std::string> url;
  bool operator==(const MicrodataOffer&) const = default;
};

// One product read from schema.org microdata and the page's meta tags; texts
// as found on the page.
struct MicrodataProduct {
  std::string name;
  std::optional<std::string> price;
  std::optional<std::string> currency;
  std::optional<std::string> image;
  std::optional<std::string> url;
  std::optional<std::string> description;
  std::optional<std::string> product_id;
  std::vector<MicrodataOffer> offers;  // in document order
  bool operator==(const MicrodataProduct&) const = default;
};

// The JSON-LD objects of one page, flattened, in document order.
using PageRecords = std::vector<json::Value>;

// The builder calls of a page's ingestion, recorded on an extraction thread
// and replayed on the folding thread in the same order: ingesters only write
// to the builder and never read it, so the replay gives exactly the direct
// calls' result, and the serial fold is left with the upserts alone.
class RecordedWrites {
 public:
  RecordedWrites() = default;
  // The shop the page's products belong to (url_site of the page's address),
  // or nothing for a page without an address. Once set, every id of a
  // product, or of a node made from a product's id (its offers, variants,
  // reviews, rating), that is not itself an absolute http(s) URL is written
  // qualified by it (qualified_id), in upserts and edge destinations alike,
  // so that two shops' products never share a node. Brands, organizations,
  // categories and people are not any one shop's and keep their ids.
  void set_site(std::optional<std::string> site) { site_ = std::move(site); }
  // An empty recording on storage an earlier one gave back with recycle(),
  // when there is some. A page's recording grows to tens of kilobytes; made
  // afresh for every page, its growth kept taking memory the allocator had
  // just handed back to the system, a page fault per 4 KiB each time.
  static RecordedWrites reusing_storage();
  // Gives the recording's storage to a later reusing_storage() and leaves
  // the recording empty. A few recordings' worth is kept, none very large.
  void recycle();

  // Returns the upsert's position in the recording; edges name their source
  // by that position.
  uint32_t upsert_node(NodeKind kind, std::string_view id, std::string_view name, std::string_view props);
  // The same, with the props text appended by `write_props(std::string&)`
  // straight into the recording. `id` and `name` must not view the recording.
  template <class WriteProps>
  uint32_t upsert_node_written(NodeKind kind, std::string_view id, std::string_view name, WriteProps write_props) {
    const size_t at = text_.size();
    const size_t id_len = append_id(kind, id);
    text_.append(name);
    write_props(text_);
    return record_upsert(kind, at, id_len, name.size());
  }
  void add_edge(uint32_t src, RelType rel, std::string_view dst_id);
  void replay(GraphBuilder& builder) const;
  bool empty() const { return ops_.empty(); }

 private:
  class Spares;  // storage given back by recycle()
  static constexpr uint32_t NEW_NODE = UINT32_MAX;
  struct Op {
    NodeKind kind;
    RelType rel;
    uint32_t src;  // NEW_NODE for an upsert
    size_t at;     // into text_: id (or destination), name, props
    size_t len_a, len_b, len_c;
    GraphBuilder::TextHashes hashes;  // of an upsert's texts; of an edge's destination in `id`
  };
  // Records the upsert whose id, name and props texts end the recording's
  // text, from `at` on.
  uint32_t record_upsert(NodeKind kind, size_t at, size_t id_len, size_t name_len);
  // Appends the id a node of `kind` is written under; returns its length.
  size_t append_id(NodeKind kind, std::string_view id);

  std::vector<Op> ops_;
  std::string text_;
  uint32_t upserts_ = 0;
  std::optional<std::string> site_;
};

// The byte between a shop's site and the id it qualifies. A control
// character, so that no id a page gives collides with a qualified one.
inline constexpr char SITE_MARK = '\x1f';

// `id` as a node of `kind` on a page of shop `site` is written: "{site}\x1f{id}"
// for product-made nodes (see RecordedWrites::set_site) whose id is not an
// absolute http(s) URL, else `id` itself.
std::string qualified_id(NodeKind kind, std::string_view id, std::string_view site);
// Whether ids of nodes of `kind` are qualified by their page's shop.
bool is_shop_kind(NodeKind kind);
// Whether `id` is an absolute http(s) URL, which names its shop already.
bool is_absolute_http(std::string_view id);

// Whether a candidate record carries enough product evidence to become a
// node: a price_cents, a non-empty string price, image, sku, gtin, gtin13 or
// mpn, or a url containing "/products/" or "/product/".
bool has_product_signal(const json::Object& object);
// The same test of `base` with `overrides` written over it (merged_json_text).
bool has_product_signal(const json::Object& base, const json::Object& overrides);

}  // namespace vyr::extract
