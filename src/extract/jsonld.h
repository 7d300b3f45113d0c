// schema.org JSON-LD: the page's blocks read from the parsed document and
// flattened into objects, and each Product (or ProductGroup variant) written
// as a Product node with its Offer, Brand, Organization,
// AggregateRating, Review and Person neighbours.
//
// Node ids: the product id (productId, @id, sku, url or name), then
// "{id}#offer{i}" / "{id}#offer", "{id}#rating", "{id}#review{i}"; brands,
// manufacturers and authors are identified by their name. A product's
// out-edges are added as Brand, Manufacturer, Offers, AggregateRating, Review.
//
// Reading and ingestion both run on the page's extraction thread; ingestion
// writes only to the page's recording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph.h"
#include "core/json.h"
#include "extract/html.h"
#include "extract/records.h"
#include "extract/price.h"

namespace vyr::extract {

// Whether the object's "@type" is `type`, or an array holding it; compared
// ignoring ASCII case and an "http(s)://schema.org/" prefix.
bool has_type(const json::Value& value, std::string_view type);

// Every script[type="application/ld+json"] block that parses as JSON,
// flattened by collect_objects, in document order. Broken blocks are skipped.
PageRecords jsonld_from_dom(const html::Document& document);

// The same from the blocks' texts, as the document holds them (page_scan.h).
PageRecords jsonld_from_blocks(const std::vector<std::string>& blocks);

// Parses one block's text (repairing the faults shops commonly ship) and
// flattens it into `out`; a block that is not JSON adds nothing.
void collect_block(std::string_view text, PageRecords& out);

// Flattens one parsed block: arrays element by element, "@graph" members,
// "itemListElement" entries (their "item" when they have one); every other
// object is appended; scalars are dropped.
void collect_objects(json::Value value, PageRecords& out);

// A Product with product evidence once its price verdict (on an empty scale)
// and main image are written in, or a ProductGroup with such a variant.
bool is_product_object(const json::Value& value);

// Resolves the "url" of every Product and ProductGroup among `records`, of
// their offers (an AggregateOffer's nested "offers" too) and of their
// variants, against the page's base URL (absolutize_url), in place.
void resolve_urls(PageRecords& records, std::string_view base);

// Writes one JSON-LD object: a Product, or each variant of a ProductGroup;
// anything else adds nothing. `canonical` stands in for a missing product
// URL; `parent_group_id` is written as "product_group_id" on variants.

void ingest_object(RecordedWrites& writes, const json::Value& value, const PriceScale& scale,
                   std::optional<std::string_view> canonical, std::optional<std::string_view> parent_group_id);

}  // namespace vyr::extract
