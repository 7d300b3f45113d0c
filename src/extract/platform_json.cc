#include "extract/platform_json.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include <emmintrin.h>

#include "core/json_dom.h"
#include "extract/normalize.h"
#include "extract/records.h"
#include "extract/text.h"

namespace vyr::extract::platform_json {

namespace {

constexpr std::string_view ARRAY_KEYS[] = {"\"products\"", "\"productList\"", "\"goods\""};

// The first byte at or after `i` that the bracket count below must look at:
// '"' or '\\' inside a string, '"', '[' or ']' outside; text.size() when
// there is none. A product array is mostly names, addresses and numbers
// that need no look, so they are passed over sixteen bytes at a time.
size_t next_bracket_stop(std::string_view text, size_t i, bool in_string) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i other = _mm_set1_epi8(in_string ? '\\' : '[');
  const __m128i close = _mm_set1_epi8(in_string ? '\\' : ']');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_or_si128(_mm_cmpeq_epi8(v, other), _mm_cmpeq_epi8(v, close)));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0)
      return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || (in_string ? c == '\\' : (c == '[' || c == ']'))) return i;
  }
  return text.size();
}

// The end (just past the matching "]") of the array that opens at
// text[open], counting square brackets outside JSON strings only; nothing
// when the page ends first. Braces are not counted: the span is handed to the
// JSON reader, which rejects anything unbalanced.
std::optional<size_t> array_span_end(std::string_view text, size_t open) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = open; (i = next_bracket_stop(text, i, in_string)) < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

// Arrays of typed content blocks ({"kind": "banner", ...}) share key names
// with product lists.
bool is_content_block_list(json::Node items) {
  bool all = true;
  items.for_each_element([&](json::Node item) {
    const std::optional<json::Node> kind = item.get("kind");
    all = all && kind && kind->is_string();
  });
  return all;
}


std::string text_or_empty(const json::Value* v) { return v != nullptr && v->is_string() ? v->as_string() : ""; }

const json::Value* range_min_price(const json::Value& product) {
  const json::Value* range = product.get("price_range");
  const json::Value* min = range != nullptr ? range->get("min") : nullptr;
  return min != nullptr ? min->get("price") : nullptr;
}

}  // namespace

std::optional<json::Document> find_products_array(std::string_view html) {
  for (std::string_view key : ARRAY_KEYS) {
    const size_t at = find_text(html, key);
    if (at == std::string_view::npos) continue;
    const size_t open = html.find('[', at);
    if (open == std::string_view::npos) continue;
    const std::optional<size_t> end = array_span_end(html, open);
    if (!end) continue;
    std::optional<json::Document> parsed = json::Document::parse(html.substr(open, *end - open));
    if (!parsed) continue;
    const json::Node items = json::Node::root(*parsed);
    if (!items.is_array() || items.empty() || is_content_block_list(items)) continue;
    return parsed;
  }
  return std::nullopt;
}

std::optional<Decimal> reference_amount(const json::Value& product) {
  if (const std::string* min = product.get_string("price_min")) {
    if (auto d = Decimal::parse(*min)) return d;
  }
  const json::Value* price = range_min_price(product);
  if (price == nullptr) return std::nullopt;
  if (price->is_string()) return Decimal::parse(price->as_string());
  if (price->is_number()) return Decimal::parse(json::to_text(*price));
  return std::nullopt;
}

namespace {

// The members the readers below look at (here and in reference_amount,
// extract_image(s) and has_product_signal), in key byte order; a reader that
// looks at another member must add it here. The rest of a product never
// becomes a value: it is only written back out, straight from the parsed
// array.
constexpr std::string_view READ_KEYS[] = {
    "featured_image", "gtin",        "gtin13",    "handle",      "id",  "image", "images", "mpn",
    "name",           "price",       "price_cents", "price_min", "price_range", "sku", "title", "url",
};
static_assert(std::is_sorted(std::begin(READ_KEYS), std::end(READ_KEYS)));

// What the readers see of a product: its members named in READ_KEYS, the
// last of equal keys kept.
json::Value read_members(json::Node product) {
  std::vector<json::Member> members;
  product.for_each_member([&](std::string_view key, json::Node value) {
    if (std::binary_search(std::begin(READ_KEYS), std::end(READ_KEYS), key))
      members.emplace_back(std::string(key), value.to_value());
  });
  return json::Value(json::Object::from_members(std::move(members)));
}

std::string text_or_empty(std::optional<json::Node> v) {
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// A variant's members (none when it is no object) with the verdict on its
// "price" written over them.
void write_variant(json::Node record, const PriceScale& scale, const std::optional<Decimal>& reference,
                   PriceUnit record_unit, std::string& out) {
  json::Object verdict;
  if (const std::optional<json::Node> price = record.get("price")) {
    const json::Value value = price->to_value();
    if (auto v = scale.verdict(&value, reference, {}, record_unit)) v->write_into(verdict);
  }
  json::write_merged(record, verdict, out);
}

// The unit the record's prices are written in: the one the first of them
// with evidence shows (the product's price, its variants' in order, its
// range's minimum), so that a variant whose own amount the page does not
// show is read as its siblings are, never as 100 times theirs.
PriceUnit record_unit(const json::Value& product, const std::optional<json::Node>& variants, const PriceScale& scale,
                      const std::optional<Decimal>& reference) {
  auto unit_of = [&](const json::Value* price) {
    const std::optional<PriceVerdict> v = scale.verdict(price, reference);
    return v ? v->unit : PriceUnit::Unknown;
  };
  if (const PriceUnit u = unit_of(product.get("price")); u != PriceUnit::Unknown) return u;
  PriceUnit found = PriceUnit::Unknown;
  if (variants) {
    variants->for_each_element([&](json::Node variant) {
      if (found != PriceUnit::Unknown) return;
      if (const std::optional<json::Node> price = variant.get("price")) {
        const json::Value value = price->to_value();
        found = unit_of(&value);
      }
    });
  }
  if (found == PriceUnit::Unknown) found = unit_of(range_min_price(product));
  return found;
}

// Appends what tells a variant from its siblings in its node id: its "id" as
// written (JSON text); without one its "sku", then its title, as page-data
// variants are told apart. Variants with none of them share one node.
void append_variant_key(json::Node variant, std::string& out) {
  if (const std::optional<json::Node> id = variant.get("id")) return json::write(*id, out);
  for (std::string_view key : {"sku", "title"}) {
    const std::optional<json::Node> v = variant.get(key);
    if (!v) continue;
    if (v->is_string() && !v->as_string().empty()) return void(out.append(v->as_string()));
    const json::Value::Type type = v->type();
    if (type == json::Value::Type::UInt || type == json::Value::Type::Int || type == json::Value::Type::Double)
      return json::write(*v, out);
  }
}

// The unit of the first record in the array whose prices show one.
PriceUnit array_unit(const json::Document& products, const PriceScale& scale) {
  PriceUnit found = PriceUnit::Unknown;
  json::Node::root(products).for_each_element([&](json::Node node) {
    if (found != PriceUnit::Unknown || !node.is_object() || node.empty()) return;
    const json::Value product = read_members(node);
    std::optional<json::Node> variants = node.get("variants");
    if (!variants) variants = node.get("variations");
    found = record_unit(product, variants, scale, reference_amount(product));
  });
  return found;
}

void ingest_product_into(RecordedWrites& writes, json::Node node, const PriceScale& scale,
                         std::optional<std::string_view> base, PriceUnit shared_unit) {
  if (!node.is_object() || node.empty()) return;
  const json::Value product = read_members(node);

  std::string name;
  if (const json::Value* v = product.get("name")) {
    name = text_or_empty(v);
  } else {
    name = text_or_empty(product.get("title"));
  }

  std::optional<std::string> id = id_text(product.get("id"));
  if (!id) {
    if (const std::string* handle = product.get_string("handle")) {
      // An empty handle marks a placeholder entry, not a product.
      if (handle->empty()) return;
      id = *handle;
    } else if (!name.empty()) {
      id = name;
    } else {
      return;
    }
  }

  const std::optional<Decimal> reference = reference_amount(product);
  const std::optional<json::Node> variants = node.get("variants");
  const std::optional<json::Node> variant_list = variants ? variants : node.get("variations");
  const json::Value* price_range = product.get("price_range");
  PriceUnit unit = record_unit(product, variant_list, scale, reference);
  if (unit == PriceUnit::Unknown) unit = shared_unit;
  // Written over the product's own members when the node's props are made.
  json::Object props;
  if (auto verdict = scale.verdict(product.get("price"), reference, {}, unit)) verdict->write_into(props);
  if (const std::string* url = product.get_string("url")) props.set("url", json::Value(absolutize_url(*url, base)));
  if (std::optional<std::string> image = extract_image(product))
    props.set("image", json::Value(absolutize_url(*image, base)));
  if (std::vector<std::string> images = extract_images(product); images.size() >= 2) {
    json::Array list;
    list.reserve(images.size());
    for (const std::string& image : images) list.emplace_back(absolutize_url(image, base));
    props.set("images", json::Value(std::move(list)));
  }

  const bool has_variants = variant_list && variant_list->is_array() && !variant_list->empty();
  if (!has_variants && price_range == nullptr && !has_product_signal(product.as_object(), props)) return;

  const uint32_t index = writes.upsert_node_written(NodeKind::Product, *id, name,
                                                    [&](std::string& out) { json::write_merged(node, props, out); });

  if (has_variants) {
    variant_list->for_each_element([&](json::Node variant) {
      std::string variant_id = *id + "#v";
      append_variant_key(variant, variant_id);
      writes.upsert_node_written(NodeKind::Variant, variant_id, text_or_empty(variant.get("title")),
                                 [&](std::string& out) { write_variant(variant, scale, reference, unit, out); });
      writes.add_edge(index, RelType::HasVariant, variant_id);
    });
  } else if (price_range != nullptr) {
    const std::string range_id = *id + "#range";
    writes.upsert_node_written(NodeKind::Variant, range_id, "price_range", [&](std::string& out) {
      write_with_normalized_price(*price_range, range_min_price(product), scale, reference, out, unit);
    });
    writes.add_edge(index, RelType::HasVariant, range_id);
  }
}

void ingest_each(RecordedWrites& sink, const json::Document& products, const PriceScale& scale,
                 std::optional<std::string_view> base) {
  // One storefront array writes all its records' prices in one unit: a
  // record whose prices show none is read in the one its array's show.
  const PriceUnit unit = array_unit(products, scale);
  json::Node::root(products).for_each_element(
      [&](json::Node product) { ingest_product_into(sink, product, scale, base, unit); });
}

}  // namespace

void ingest_products(RecordedWrites& writes, const json::Document& products, const PriceScale& scale,
                     std::optional<std::string_view> base) {
  ingest_each(writes, products, scale, base);
}

}  // namespace vyr::extract::platform_json
