// Storefront product JSON: a catalogue array under "products", "productList"
// or "goods" somewhere in the raw page (a script, an inline object), located
// by substring search and one bracket scan, so the page is never parsed into
// a document for this source. The array stays as the JSON parser laid it
// out: of each element only the members the readers look at become values,
// and the rest is written straight back out. Each element becomes a Product node with its
// variants, or with one price-range node, as Variant nodes. Storefronts put
// a minimum price beside the price, which gives the price verdict a
// reference amount: the one source that can tell cents from major units
// without page evidence.
//
// Pure functions of their arguments; find_products_array is safe on any
// thread, ingest_products writes only to the recording it is given.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "extract/decimal.h"
#include "extract/records.h"
#include "extract/price.h"

namespace vyr::extract::platform_json {

// The first acceptable array, as parsed (its root a non-empty array), or
// nothing. For each key in order only its first occurrence is looked at: an
// unbalanced, unparsable, empty or rejected array (every element an object
// with a string "kind", as in a list of content blocks) moves on to the next
// key.
std::optional<json::Document> find_products_array(std::string_view html);

// The product's reference amount in major units: "price_min" as exact
// decimal text, else "price_range" -> "min" -> "price".
std::optional<Decimal> reference_amount(const json::Value& product);

// Writes each element of `products`, in order: the Product node (with its
// price verdict, and url and images resolved against the page's base URL
// `base`), then a Variant node per element
// of its "variants" (or "variations") list, or else a "{id}#range" Variant
// for its "price_range", each tied to the product by a HasVariant edge.
// Elements without an id or without product evidence write nothing. The
// unit the prices are written in (whole or minor units) is decided once per
// record, and a record that shows none takes the first one its array shows.
// The same calls, recorded on an extraction thread for a later replay.
void ingest_products(RecordedWrites& writes, const json::Document& products, const PriceScale& scale,
                     std::optional<std::string_view> base);

}  // namespace vyr::extract::platform_json
