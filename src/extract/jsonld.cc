/*
 * Reads JSON-LD script blocks from a page, flattens them into a list of records, and turns Product
 * and ProductGroup records into Product nodes with their offers, rating, reviews, brand,
 * manufacturer and review authors. jsonld_from_dom and jsonld_from_blocks pass each block to
 * collect_block, which parses it strictly and, on failure, once more after repairing comment
 * wrappers and raw control characters; collect_objects then flattens @graph, itemListElement and
 * nested products into PageRecords. resolve_urls can rewrite product and offer url members against
 * a base URL in place before ingestion. ingest_object dispatches one record: a group fans out to
 * its variants carrying the group id, and a product writes its own node first, then child nodes
 * and edges that start from the index that upsert returned. is_product_object tests, without
 * writing anything, whether a record holds a product with evidence.
 */
#include "extract/jsonld.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "extract/normalize.h"
#include "extract/text.h"

namespace vyr::extract {

namespace {

// Built on the first call and shared by every later one; C++ makes the initialization of a
// function-local static thread-safe.
const html::Selector& jsonld_sel() {
  static const html::Selector JSONLD_SEL(R"(script[type="application/ld+json"])");
  return JSONLD_SEL;
}

bool is_non_empty_object(const json::Value& v) { return v.is_object() && !v.as_object().empty(); }

// The part after the last "/" ("https://schema.org/InStock" -> "InStock").
std::string last_segment(const std::string& s) {
  // With no slash the whole string is kept; a trailing slash yields an empty string.
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The offer that prices the product: the first of an "offers" array, or the
// "offers" value itself.
const json::Value* first_offer(const json::Value& product) {
  const json::Value* offers = product.get("offers");
  if (offers == nullptr) return nullptr;
  // An empty offers array yields no offer; any non-array value is taken as the offer itself.
  if (offers->is_array()) return offers->as_array().empty() ? nullptr : &offers->as_array().front();
  return offers;
}

// Whether a PriceSpecification states a list or strike-through price (the
// "was" price), not the one the shopper pays.
bool is_reference_price(const json::Value& price_spec) {
  const std::string* type = price_spec.get_string("priceType");
  if (type == nullptr) return false;
  for (std::string_view kind : {"ListPrice", "StrikethroughPrice", "MSRP", "SRP", "InvoicePrice"})
    if (type->ends_with(kind)) return true;
  return false;
}

// The offer's PriceSpecification that states the paid price: the first
// object of "priceSpecification" (an object or an array) with a "price" that
// is not a list or strike-through price.
const json::Value* paid_price_specification(const json::Value& offer) {
  const json::Value* specs = offer.get("priceSpecification");
  if (specs == nullptr) return nullptr;
  auto usable = [](const json::Value& price_spec) {
    return price_spec.is_object() && price_spec.get("price") != nullptr && !is_reference_price(price_spec);
  };
  // A single specification object must pass the same test as an array member.
  if (!specs->is_array()) return usable(*specs) ? specs : nullptr;
  for (const json::Value& price_spec : specs->as_array())
    if (usable(price_spec)) return &price_spec;
  return nullptr;
}

// The offer's own currency text, empty when it states none: its
// priceCurrency, else that of the PriceSpecification that prices it.
std::string_view own_currency(const json::Value* offer) {
  if (offer == nullptr) return {};
  // The offer's own priceCurrency wins over the specification's.
  if (const std::string* c = offer->get_string("priceCurrency")) return *c;
  if (const json::Value* price_spec = paid_price_specification(*offer)) {
    if (const std::string* c = price_spec->get_string("priceCurrency")) return *c;
  }
  return {};
}

// The offer's price: "price", else "lowPrice" (an aggregate offer), else the
// paid PriceSpecification's.
const json::Value* price_candidate(const json::Value* offer) {
  if (offer == nullptr) return nullptr;
  // The member is returned whatever its value; whether it is a usable price is left to the scale's
  // verdict.
  if (const json::Value* price = offer->get("price")) return price;
  if (const json::Value* low = offer->get("lowPrice")) return low;
  if (const json::Value* price_spec = paid_price_specification(*offer)) return price_spec->get("price");
  return nullptr;
}

// A text id from the rule's member: a string as is (even empty), else the name.
std::string string_or(const json::Value& v, const std::string& fallback) {
  // A non-string member, such as an object "@id", falls back to the name, while an empty string is
  // kept as the id.
  return v.is_string() ? v.as_string() : fallback;
}

std::string product_id_of(const json::Value& product, const std::string& name) {
  if (std::optional<std::string> id = id_text(product.get("productId"))) return *id;
  // The first key present decides even when its value is not a string: {"sku": 123, "url": "/p"}
  // gives the name, not "/p", because the loop stops at sku.
  for (std::string_view key : {"@id", "sku", "url"}) {
    if (const json::Value* v = product.get(key)) return string_or(*v, name);
  }
  return name;
}

// numbered("P1", "#review", 2) gives "P1#review2".
std::string numbered(std::string_view product_id, std::string_view suffix, size_t position) {
  std::string id(product_id);
  id.append(suffix).append(std::to_string(position));
  return id;
}

std::string suffixed(std::string_view product_id, std::string_view suffix) {
  std::string id(product_id);
  id.append(suffix);
  return id;
}

// Declared ahead because ingest_group and ingest_product call them before their definitions.
void object_into(RecordedWrites& writes, const json::Value& value, const PriceScale& scale,
                 std::optional<std::string_view> canonical, std::optional<std::string_view> parent_group_id);
void offers_into(RecordedWrites& writes, uint32_t product, std::string_view product_id, const json::Value& offers);
void named_entity_into(RecordedWrites& writes, const json::Value& product, std::string_view key, NodeKind kind,
                       RelType rel, uint32_t product_index);

void ingest_rating(RecordedWrites& writes, uint32_t product, const std::string& product_id, const json::Value& rating) {
  // One rating node per product id, so ingesting the same product twice upserts the same node.
  const std::string id = suffixed(product_id, "#rating");
  // Written over the rating's own members when the node's props are made.
  json::Object props;
  std::string name;
  // A non-object rating merges over this empty object, so it still gets a node and an edge, with
  // empty props.
  static const json::Object NO_MEMBERS;
  const json::Object& own = rating.is_object() ? rating.as_object() : NO_MEMBERS;
  if (rating.is_object()) {
    const json::Value* count = rating.get("reviewCount");
    // reviewCount is preferred; ratingCount is read only when reviewCount is absent.
    if (count == nullptr) count = rating.get("ratingCount");
    if (count != nullptr) props.set("review_count", *count);
    if (const json::Value* value = rating.get("ratingValue")) {
      // The node's name is the value's JSON text, so 4.5 gives "4.5"; it stays empty without
      // ratingValue.
      name = json::to_text(*value);
      props.set("rating_value", *value);
    }
  }
  writes.upsert_node_written(NodeKind::AggregateRating, id, name,
                             [&](std::string& out) { write_merged_json(own, props, out); });
  writes.add_edge(product, RelType::AggregateRating, id);
}

void ingest_review(RecordedWrites& writes, uint32_t product, const std::string& product_id, const json::Value& review,
                   size_t position) {
  // Reviews are numbered by array position, so the third review of "P1" is "P1#review2".
  const std::string id = numbered(product_id, "#review", position);
  // Written over the review's own members when the node's props are made.
  json::Object props;
  std::string name;
  static const json::Object NO_MEMBERS;
  const json::Object& own = review.is_object() ? review.as_object() : NO_MEMBERS;
  if (review.is_object()) {
    if (const std::string* body = review.get_string("reviewBody")) name = *body;
    if (const json::Value* rating = review.get("reviewRating"); rating != nullptr && is_non_empty_object(*rating)) {
      if (const json::Value* value = rating->get("ratingValue")) props.set("rating_value", *value);
    }
    if (const json::Value* date = review.get("datePublished")) props.set("date", *date);
  }
  // The returned index is kept so the author edge can start from this review node.
  const uint32_t index = writes.upsert_node_written(NodeKind::Review, id, name,
                                                    [&](std::string& out) { write_merged_json(own, props, out); });
  writes.add_edge(product, RelType::Review, id);

  // Only an object review can carry an author.
  if (!review.is_object()) return;
  const json::Value* author = review.get("author");
  if (author == nullptr) return;
  std::string author_name;
  if (author->is_object()) {
    if (const std::string* n = author->get_string("name")) author_name = *n;
  } else if (author->is_string()) {
    author_name = author->as_string();
  }
  // Authors are keyed by name, so reviews by the same name share one Person node, whose props are
  // the author value as written.
  if (author_name.empty()) return;
  writes.upsert_node_written(NodeKind::Person, author_name, author_name,
                             [&](std::string& out) { json::write(*author, out); });
  writes.add_edge(index, RelType::Author, author_name);
}

void ingest_group(RecordedWrites& writes, const json::Value& group, const PriceScale& scale,
                  std::optional<std::string_view> canonical) {
  std::optional<std::string_view> group_id;
  // The first key holding a string decides; an empty string ends the search with no group id, and
  // later keys are not tried. Non-string values are skipped.
  for (std::string_view key : {"productGroupID", "@id", "url"}) {
    if (const std::string* s = group.get_string(key)) {
      if (!s->empty()) group_id = *s;
      break;
    }
  }
  const json::Value* variants = group.get("hasVariant");
  // A group without hasVariant writes nothing, and the group itself never becomes a node.
  if (variants == nullptr) return;
  if (variants->is_array()) {
    // Variants go through object_into, so non-object variants are skipped and a nested group takes
    // its own id rather than this one.
    for (const json::Value& v : variants->as_array()) object_into(writes, v, scale, canonical, group_id);
  } else {
    object_into(writes, *variants, scale, canonical, group_id);
  }
}

void ingest_product(RecordedWrites& writes, const json::Value& product, const PriceScale& scale,
                    std::optional<std::string_view> canonical, std::optional<std::string_view> parent_group_id) {
  // Names and descriptions copied from the page's HTML keep its character
  // references ("Black &amp; Silver"); they are decoded as the page shows them.
  std::string name;
  if (const std::string* n = product.get_string("name")) name = html::decode_character_references(*n);
  // The id falls back to the decoded name, so two products with no id and the same name collapse
  // into one node.
  const std::string id = product_id_of(product, name);

  const json::Value* offer = first_offer(product);
  // Written over the product's own members when the node's props are made.
  static const json::Object NO_MEMBERS;
  const json::Object& own = product.is_object() ? product.as_object() : NO_MEMBERS;
  json::Object props;
  // The verdict gets the offer's price and currency and no page evidence.
  if (auto verdict = scale.verdict(price_candidate(offer), std::nullopt, own_currency(offer)))
    verdict->write_into(props);
  // Checked lazily because props can gain a url at several steps below; a url among the product's
  // own members counts as well.
  auto has_url = [&] { return props.find("url") != nullptr || own.find("url") != nullptr; };
  // Only rewritten when an '&' could start a character reference; otherwise the product's own
  // description survives the merge.
  if (const std::string* d = product.get_string("description"); d != nullptr && d->find('&') != std::string::npos)
    props.set("description", html::decode_character_references(*d));

  if (offer != nullptr) {
    const struct {
      std::string_view from, to;
    } segments[] = {{"availability", "availability"},
                    {"itemCondition", "item_condition"},
                    {"priceValidUntil", "price_valid_until"}};
    for (const auto& s : segments) {
      if (const std::string* v = offer->get_string(s.from)) props.set(std::string(s.to), last_segment(*v));
    }
    if (const json::Value* seller = offer->get("seller")) {
      if (const std::string* seller_name = seller->get_string("name")) props.set("seller_name", *seller_name);
    }
  }

  // The rating figures are copied onto the product as well as into the separate rating node
  // written further down.
  if (const json::Value* rating = product.get("aggregateRating"); rating != nullptr && rating->is_object()) {
    if (const json::Value* value = rating->get("ratingValue")) props.set("rating_value", *value);
    const json::Value* count = rating->get("reviewCount");
    if (count == nullptr) count = rating->get("ratingCount");
    if (count != nullptr) props.set("review_count", *count);
  }

  if (std::optional<std::string> image = extract_image(product)) {
    // Absolutized with no base; relative URLs are resolved against a page base only if
    // resolve_urls ran on the records first.
    props.set("image", absolutize_url(*image, std::nullopt));
  }
  // A list is written only for two or more images; a single one is already in "image".
  if (std::vector<std::string> images = extract_images(product); images.size() >= 2) {
    json::Array list;
    list.reserve(images.size());
    for (std::string& s : images) list.emplace_back(std::move(s));
    props.set("images", std::move(list));
  }

  // URL precedence: the product's own url, then the offer's non-empty url, then the canonical page
  // URL.
  if (offer != nullptr && !has_url()) {
    if (const std::string* url = offer->get_string("url"); url != nullptr && !url->empty()) props.set("url", *url);
  }
  if (canonical && !has_url()) props.set("url", std::string(*canonical));

  // Without evidence nothing is written, neither the product nor its offers, reviews, brand or
  // rating.
  if (!has_product_signal(own, props)) return;
  // Added after the evidence test, so a group id alone never makes a product.
  if (parent_group_id) props.set("product_group_id", std::string(*parent_group_id));

  // Every edge below starts from this index, so the product node is written before any child.
  const uint32_t index = writes.upsert_node_written(NodeKind::Product, id, name,
                                                    [&](std::string& out) { write_merged_json(own, props, out); });

  named_entity_into(writes, product, "brand", NodeKind::Brand, RelType::Brand, index);
  named_entity_into(writes, product, "manufacturer", NodeKind::Organization, RelType::Manufacturer, index);
  // The whole offers value is passed, so every offer becomes a node, not just the first one that
  // priced the product.
  if (const json::Value* offers = product.get("offers")) offers_into(writes, index, id, *offers);
  if (const json::Value* rating = product.get("aggregateRating")) ingest_rating(writes, index, id, *rating);
  if (const json::Value* reviews = product.get("review")) {
    if (reviews->is_array()) {
      const json::Array& list = reviews->as_array();
      for (size_t i = 0; i < list.size(); ++i) ingest_review(writes, index, id, list[i], i);
    } else {
      ingest_review(writes, index, id, *reviews, 0);
    }
  }
}

}  // namespace

namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only; any other byte must match exactly.
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// "Product", "product" and "https://schema.org/Product" all name the type:
// shops write every form.
bool names_type(std::string_view written, std::string_view type) {
  for (std::string_view prefix : {"https://schema.org/", "http://schema.org/"}) {
    if (written.size() > prefix.size() && equals_ignore_ascii_case(written.substr(0, prefix.size()), prefix)) {
      written.remove_prefix(prefix.size());
      break;
    }
  }
  return equals_ignore_ascii_case(written, type);
}

}  // namespace

bool has_type(const json::Value& value, std::string_view type) {
  // A string or an array of strings is read; an @type of any other form never matches.
  const json::Value* t = value.get("@type");
  if (t == nullptr) return false;
  if (t->is_string()) return names_type(t->as_string(), type);
  if (!t->is_array()) return false;
  for (const json::Value& e : t->as_array()) {
    if (e.is_string() && names_type(e.as_string(), type)) return true;
  }
  return false;
}

namespace {

// A block the strict reader refused, made readable when what it stumbled on
// is one of the two faults shops commonly ship: an HTML comment or CDATA
// wrapper around the JSON, and raw control characters (line breaks, tabs)
// inside strings, which JSON requires escaped. Nothing when neither applies.
std::optional<std::string> repaired_block(std::string_view text) {
  std::string_view body = trim_unicode_space(text);
  bool changed = false;
  // Wrappers are tried in order on what the previous one left, so a comment around a CDATA section
  // loses both; a missing closing mark is tolerated.
  for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"<!--", "-->"},
                             {"<![CDATA[", "]]>"}, {"//<![CDATA[", "//]]>"}, {"/*<![CDATA[*/", "/*]]>*/"}}) {
    if (body.starts_with(open)) {
      body = trim_unicode_space(body.substr(open.size()));
      if (body.ends_with(close)) body = trim_unicode_space(body.substr(0, body.size() - close.size()));
      changed = true;
    }
  }
  std::string out;
  out.reserve(body.size() + 16);
  bool in_string = false;
  // In-string state flips on each quote; a backslash copies the next character unchanged, so an
  // escaped quote does not end the string.
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string && static_cast<unsigned char>(c) < 0x20) {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(HEX[(c >> 4) & 0xF]);
      out.push_back(HEX[c & 0xF]);
      changed = true;
      continue;
    }
    out.push_back(c);
    if (c == '"') {
      in_string = !in_string;
    } else if (c == '\\' && in_string && i + 1 < body.size()) {
      out.push_back(body[++i]);
    }
  }
  // Nothing is returned when neither repair applied, so the caller does not parse identical text
  // twice.
  if (!changed) return std::nullopt;
  return out;
}

// Members under which other objects nest the product they are about: a
// review's itemReviewed, a page's mainEntity, an article's about.
constexpr std::string_view NESTING_KEYS[] = {"itemReviewed", "mainEntity", "about", "subjectOf"};

}  // namespace

PageRecords jsonld_from_dom(const html::Document& document) {
  PageRecords out;
  std::string text;
  // The text buffer is reused across scripts; a block that fails to parse is skipped and the rest
  // are still collected.
  for (html::Node n : document.select(jsonld_sel())) {
    text.clear();
    n.append_text(text);
    collect_block(text, out);
  }
  return out;
}

PageRecords jsonld_from_blocks(const std::vector<std::string>& blocks) {
  PageRecords out;
  for (const std::string& text : blocks) collect_block(text, out);
  return out;
}

void collect_block(std::string_view text, PageRecords& out) {
  // The strict parse runs first; the repair runs only when it fails.
  std::optional<json::Value> value = json::parse(text);
  if (!value) {
    if (std::optional<std::string> repaired = repaired_block(text)) value = json::parse(*repaired);
  }
  if (value) collect_objects(std::move(*value), out);
}

void collect_objects(json::Value value, PageRecords& out) {
  if (value.is_array()) {
    for (json::Value& e : value.as_array()) collect_objects(std::move(e), out);
    return;
  }
  if (!value.is_object()) return;
  json::Object& object = value.as_object();
  // The @graph replaces its container, whose other members are dropped.
  if (json::Value* graph = object.find("@graph")) {
    collect_objects(std::move(*graph), out);
    return;
  }
  // The list itself is never a record: each ListItem contributes its "item", and an element
  // without one is collected as it stands.
  if (json::Value* items = object.find("itemListElement")) {
    if (!items->is_array()) {
      collect_objects(std::move(*items), out);
      return;
    }
    for (json::Value& element : items->as_array()) {
      if (element.is_object()) {
        if (json::Value* item = element.as_object().find("item")) {
          collect_objects(std::move(*item), out);
          continue;
        }
      }
      collect_objects(std::move(element), out);
    }
    return;
  }
  // A product nested in another object (a review's itemReviewed, a page's
  // mainEntity) is a record of its own, after the object that holds it. A
  // product's own members are left alone: they describe that product.
  if (!has_type(value, "Product") && !has_type(value, "ProductGroup")) {
    // The nested values are copied out before the object is moved into the records, which would
    // leave pointers into it dangling; they follow their container in the records.
    std::vector<json::Value> nested;
    for (std::string_view key : NESTING_KEYS) {
      if (json::Value* inner = object.find(key); inner != nullptr && (inner->is_object() || inner->is_array()))
        nested.push_back(*inner);
    }
    out.push_back(std::move(value));
    for (json::Value& inner : nested) collect_objects(std::move(inner), out);
    return;
  }
  // A product or group is recorded whole; its members are not searched for further records.
  out.push_back(std::move(value));
}

bool is_product_object(const json::Value& value) {
  if (!value.is_object()) return false;
  // A group counts when any variant, checked recursively, is a product with evidence; the group's
  // own members are not tested.
  if (has_type(value, "ProductGroup")) {
    const json::Value* variants = value.get("hasVariant");
    if (variants == nullptr) return false;
    if (!variants->is_array()) return is_product_object(*variants);
    for (const json::Value& v : variants->as_array()) {
      if (is_product_object(v)) return true;
    }
    return false;
  }
  if (!has_type(value, "Product")) return false;
  // The evidence test of the object with its verdict (on no page evidence)
  // and main image written in, without copying it: a verdict always writes
  // a price_cents, and a found image is a non-empty string; otherwise the
  // members are the object's own.
  if (PriceScale::empty().verdict(price_candidate(first_offer(value)))) return true;
  if (extract_image(value)) return true;
  return has_product_signal(value.as_object());
}

namespace {

void object_into(RecordedWrites& writes, const json::Value& value, const PriceScale& scale,
                 std::optional<std::string_view> canonical, std::optional<std::string_view> parent_group_id) {
  // Types other than Product and ProductGroup are ignored; an object typed as both is handled as a
  // group.
  if (!is_non_empty_object(value)) return;
  if (has_type(value, "ProductGroup")) {
    ingest_group(writes, value, scale, canonical);
  } else if (has_type(value, "Product")) {
    ingest_product(writes, value, scale, canonical, parent_group_id);
  }
}

void offers_into(RecordedWrites& writes, uint32_t product, std::string_view product_id, const json::Value& offers) {
  // An offer node is named by its price text, and its props are the offer exactly as written.
  auto one = [&](const json::Value& offer, const std::string& id) {
    std::string name;
    if (const json::Value* price = offer.get("price")) name = json::to_text(*price);
    writes.upsert_node_written(NodeKind::Offer, id, name, [&](std::string& out) { json::write(offer, out); });
    writes.add_edge(product, RelType::Offers, id);
  };
  if (offers.is_array()) {
    const json::Array& list = offers.as_array();
    // Array offers are numbered, "P1#offer0", "P1#offer1"; a single offer is "P1#offer".
    for (size_t i = 0; i < list.size(); ++i) one(list[i], numbered(product_id, "#offer", i));
  } else {
    one(offers, suffixed(product_id, "#offer"));
  }
}

void named_entity_into(RecordedWrites& writes, const json::Value& product, std::string_view key, NodeKind kind,
                       RelType rel, uint32_t product_index) {
  const json::Value* value = product.get(key);
  if (value == nullptr) return;
  std::string name;
  if (value->is_object()) {
    const std::string* n = value->get_string("name");
    if (n == nullptr) return;
    name = *n;
  } else if (value->is_string()) {
    name = value->as_string();
  } else {
    return;
  }
  // Entities are keyed by name, so products sharing a brand share one Brand node; an object
  // without a string name is skipped.
  if (name.empty()) return;
  writes.upsert_node_written(kind, name, name, [&](std::string& out) { json::write(*value, out); });
  writes.add_edge(product_index, rel, name);
}

}  // namespace

namespace {

void resolve_url_member(json::Value& object, std::string_view base) {
  if (!object.is_object()) return;
  json::Value* url = object.as_object().find("url");
  // Only a non-empty string url is rewritten, in place.
  if (url != nullptr && url->is_string() && !url->as_string().empty())
    url->as_string() = absolutize_url(url->as_string(), base);
}

// An offers value (one offer or an array of them) and the offers nested in
// aggregate offers, to a fixed depth: pages cannot make this recurse far.
void resolve_offer_urls(json::Value& offers, std::string_view base, int depth) {
  // Each array level and each nested offers level adds one, so at most four levels are visited.
  if (depth > 3) return;
  if (offers.is_array()) {
    for (json::Value& offer : offers.as_array()) resolve_offer_urls(offer, base, depth + 1);
    return;
  }
  if (!offers.is_object()) return;
  resolve_url_member(offers, base);
  if (json::Value* inner = offers.as_object().find("offers")) resolve_offer_urls(*inner, base, depth + 1);
}

void resolve_product_urls(json::Value& product, std::string_view base, int depth) {
  if (depth > 3 || !product.is_object()) return;
  resolve_url_member(product, base);
  // Offers restart at depth 0 for each product, while variant nesting is capped at depth 3.
  if (json::Value* offers = product.as_object().find("offers")) resolve_offer_urls(*offers, base, 0);
  if (json::Value* variants = product.as_object().find("hasVariant")) {
    if (variants->is_array()) {
      for (json::Value& v : variants->as_array()) resolve_product_urls(v, base, depth + 1);
    } else {
      resolve_product_urls(*variants, base, depth + 1);
    }
  }
}

}  // namespace

void resolve_urls(PageRecords& records, std::string_view base) {
  for (json::Value& record : records)
    if (has_type(record, "Product") || has_type(record, "ProductGroup")) resolve_product_urls(record, base, 0);
}

void ingest_object(RecordedWrites& writes, const json::Value& value, const PriceScale& scale,
                   std::optional<std::string_view> canonical, std::optional<std::string_view> parent_group_id) {
  // The canonical URL serves as the last url fallback, and parent_group_id is stored as
  // product_group_id on products that pass the evidence test.
  object_into(writes, value, scale, canonical, parent_group_id);
}

}  // namespace vyr::extract
