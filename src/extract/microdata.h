// Products read from schema.org microdata (itemscope/itemtype/itemprop),
// completed by page-level meta tags (og:url, the description) and the
// buy-button attributes data-addtocart and data-product-id. The page
// pipeline falls back to this source when no earlier one yielded products.
//
// Everything is read from the parsed document through selectors; the
// selectors are compiled once, on first use by any thread, then only read.
// extract_from_dom runs on the extraction threads; ingest_microdata writes
// only to the page's recording.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/html.h"
#include "extract/records.h"
#include "extract/price.h"

namespace vyr::extract::microdata {

// The value one element gives a field: its "content", else "src", else "href"
// attribute (a present but empty attribute is the empty text, which counts),
// else its descendant text trimmed of Unicode whitespace when not empty.
std::optional<std::string> element_value(html::Node element);

// The page's products in document order: one per [itemscope][itemtype*=Product]
// element with a name, or, when no scope yields one, a single page-level
// product built from the document's first itemprop values. The list owns its
// texts; it outlives the document.
// `page_address`, when not empty, is the page's own address as the pipeline
// found it (its canonical link, else og:url, else the crawler's url); without
// one the page's og:url stands for it. Item urls and images are resolved
// against `base_url` (the page's base URL), else against that address.
std::vector<MicrodataProduct> extract_from_dom(const html::Document& document, std::string_view page_address = {},
                                               std::string_view base_url = {});

// The product the page's Open Graph and product meta tags describe, for
// pages no other source gives a product: named by og:title, priced by
// product:sale_price:amount, product:price:amount, og:price:amount or
// og:price (the first present, in that order), with product:price:currency,
// og:image, og:url and the description. Nothing without both a price and a
// title. `page_address` and `base_url` as for extract_from_dom.
std::optional<MicrodataProduct> product_from_meta(const html::Document& document, std::string_view page_address = {},
                                                  std::string_view base_url = {});

// One Product node per product with product evidence, id taken from its
// product id, else url, else name, with an Offer node and Offers edge per
// offer item ("{id}#offer" for one, "{id}#offer{i}" for several).
// The same calls, recorded on an extraction thread for a later replay.
void ingest_microdata(RecordedWrites& writes, const std::vector<MicrodataProduct>& products, const PriceScale& scale);

// `url` made absolute against the page's base URL `base`, as absolutize_url
// (normalize.h) makes it.
std::string absolutize(std::string_view url, std::optional<std::string_view> base);

}  // namespace vyr::extract::microdata
