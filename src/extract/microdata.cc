#include "extract/microdata.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "core/graph.h"
#include "core/json.h"
#include "extract/currency.h"
#include "extract/normalize.h"
#include "extract/text.h"

namespace vyr::extract::microdata {

namespace {


// Compiled on first use; C++ initialises function-local statics once, even
// when several extraction threads arrive at the same moment.
struct Selectors {
  html::Selector OG_URL_SEL{"meta[property='og:url']"};
  html::Selector OG_DESC_SEL{"meta[property='og:description'], meta[name='description']"};
  html::Selector ADDTOCART_SEL{"[data-addtocart]"};
  html::Selector PRODUCT_ID_ATTR_SEL{"[data-product-id]"};
  html::Selector PRODUCT_SCOPE_SEL{"[itemscope][itemtype*='Product']"};
  html::Selector NAME_SEL{"[itemprop='name']"};
  html::Selector PRICE_SEL{"[itemprop='price']"};
  html::Selector CURRENCY_SEL{"[itemprop='priceCurrency'], [itemprop='pricecurrency']"};
  html::Selector IMAGE_SEL{"[itemprop='image']"};
  html::Selector URL_SEL{"[itemprop='url']"};
};

const Selectors& selectors() {
  static const Selectors SELECTORS;
  return SELECTORS;
}

// "First value of a selector": the value of the first matching element that
// has one.
void take_first_value(std::optional<std::string>& slot, const html::Selector& sel, html::Node n) {
  if (!slot && sel.matches(n)) slot = element_value(n);
}

// The itemprop fields of one scope, or of the whole document. A value is
// shared by every scope it was handed to: nested scopes must not each copy a
// large element text.
enum Field : size_t { NAME, PRICE, CURRENCY, IMAGE, URL, FIELD_COUNT };
using SharedText = std::shared_ptr<const std::string>;
using Fields = std::array<SharedText, FIELD_COUNT>;

const html::Selector& field_selector(size_t f) {
  const Selectors& s = selectors();
  const html::Selector* sels[FIELD_COUNT] = {&s.NAME_SEL, &s.PRICE_SEL, &s.CURRENCY_SEL, &s.IMAGE_SEL, &s.URL_SEL};
  return *sels[f];
}

// The first values of every open scope, filled in one walk over the document
// however the scopes nest. Scopes are open while the walk is inside them, and
// an element belongs to every open scope. Any scope that still lacks a field
// was opened after every open scope that has it (what the inner scope saw,
// the outer one saw too), so the scopes lacking a field are a suffix of the
// open stack: a value is handed to that suffix once, and each scope's field
// is written at most once.
class ScopeFields {
 public:
  // Index 0 stands for the whole document and is never closed.
  ScopeFields() { open(); }

  size_t open() {
    fields_.emplace_back();
    stack_.push_back(fields_.size() - 1);
    return fields_.size() - 1;
  }
  void close() {
    stack_.pop_back();
    for (size_t& f : first_lacking_) f = std::min(f, stack_.size());
  }
  void visit(html::Node n) {
    // Nearly every element carries no itemprop; it can match none of these.
    if (!n.has_attr("itemprop")) return;
    for (size_t f = 0; f < FIELD_COUNT; ++f) {
      if (first_lacking_[f] == stack_.size() || !field_selector(f).matches(n)) continue;
      std::optional<std::string> value = element_value(n);
      if (!value) continue;
      const SharedText shared = std::make_shared<const std::string>(std::move(*value));
      for (size_t k = first_lacking_[f]; k < stack_.size(); ++k) fields_[stack_[k]][f] = shared;
      first_lacking_[f] = stack_.size();
    }
  }
  Fields& of(size_t scope) { return fields_[scope]; }

 private:
  std::vector<Fields> fields_;  // per scope, in the order they opened
  std::vector<size_t> stack_;   // open scopes, outermost first
  std::array<size_t, FIELD_COUNT> first_lacking_{};
};

std::optional<std::string> addtocart_id(html::Node element) {
  if (!element) return std::nullopt;
  // An attribute without a value reads as a null view, which the JSON reader
  // must not be handed; it is no JSON anyway.
  const std::string_view text = element.attr("data-addtocart").value_or(std::string_view());
  if (text.empty()) return std::nullopt;
  std::optional<json::Value> parsed = json::parse(text);
  if (!parsed || !parsed->is_object() || parsed->as_object().empty()) return std::nullopt;
  const json::Value* id = parsed->get("id");
  if (id == nullptr) return std::nullopt;
  switch (id->type()) {
    case json::Value::Type::UInt: return std::to_string(id->as_uint());
    case json::Value::Type::Int: return std::to_string(id->as_int());
    case json::Value::Type::String:
      if (!id->as_string().empty()) return id->as_string();
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Whether the element's itemprop names `name` (one of its space-separated
// tokens), ignoring ASCII case: shops write "pricecurrency" as often as
// "priceCurrency".
bool has_itemprop(html::Node n, std::string_view name) {
  const std::optional<std::string_view> prop = n.attr("itemprop");
  if (!prop) return false;
  std::string_view rest = *prop;
  while (!rest.empty()) {
    const size_t space = rest.find_first_of(" \t\n\r\f");
    const std::string_view token = rest.substr(0, space);
    if (token.size() == name.size()) {
      bool same = true;
      for (size_t i = 0; i < token.size() && same; ++i) {
        const char c = token[i] >= 'A' && token[i] <= 'Z' ? static_cast<char>(token[i] + 32) : token[i];
        same = c == name[i];
      }
      if (same) return true;
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

// The items of the page as microdata defines them, read in the same walk: a
// property belongs to the innermost item around it, so a related product's
// or a brand's name nested in a product scope is not that product's. Keeps,
// for each product scope, the first values of its own properties, and the
// offers (itemscope with itemprop="offers") of the innermost product around
// them with their own properties.
class ItemScan {
 public:
  struct Found {
    size_t owner;  // the product scope's index in ScopeFields
    MicrodataOffer offer;
  };

  // Called for each element in document order, before its children.
  // `product_scope` is the element's own index when it opens a product
  // scope; `owner` the innermost product scope around it.
  void enter(html::Node n, std::optional<size_t> product_scope, std::optional<size_t> owner) {
    if (!n.has_attr("itemscope")) {
      if (items_.empty() || !n.has_attr("itemprop")) return;
      const Item& item = items_.back();
      if (item.offer != NONE) take_offer_fields(n, found_[item.offer].offer);
      if (item.product != NONE) take_own_fields(n, item.product);
      return;
    }
    Item item{n, NONE, NONE};
    if (product_scope) {
      item.product = *product_scope;
    } else if (owner && has_itemprop(n, "offers")) {
      found_.push_back({*owner, {}});
      item.offer = found_.size() - 1;
    }
    items_.push_back(item);
  }
  // Called when the walk leaves the element's subtree.
  void leave(html::Node n) {
    if (!items_.empty() && items_.back().node == n) items_.pop_back();
  }
  const std::vector<Found>& offers() const { return found_; }
  // The product scope's own first values; none for a scope that has none.
  const Fields& own(size_t scope) const {
    static const Fields NONE_FOUND;
    return scope < own_.size() ? own_[scope] : NONE_FOUND;
  }

 private:
  static constexpr size_t NONE = SIZE_MAX;
  struct Item {
    html::Node node;
    size_t offer;    // into found_, NONE for any other item
    size_t product;  // the product scope, NONE for any other item
  };
  static void take_offer_fields(html::Node n, MicrodataOffer& offer) {
    auto take = [&](std::optional<std::string>& slot, std::string_view name) {
      if (!slot && has_itemprop(n, name)) slot = element_value(n);
    };
    take(offer.price, "price");
    take(offer.price, "lowprice");
    take(offer.currency, "pricecurrency");
    take(offer.availability, "availability");
    take(offer.url, "url");
  }
  void take_own_fields(html::Node n, size_t scope) {
    if (own_.size() <= scope) own_.resize(scope + 1);
    Fields& fields = own_[scope];
    for (size_t f = 0; f < FIELD_COUNT; ++f) {
      if (fields[f] || !field_selector(f).matches(n)) continue;
      if (std::optional<std::string> value = element_value(n))
        fields[f] = std::make_shared<const std::string>(std::move(*value));
    }
  }
  std::vector<Item> items_;  // open items, outermost first
  std::vector<Found> found_;
  std::vector<Fields> own_;  // by product scope
};

// Everything the page's products are built from, gathered in one walk over
// the document: page-level meta values, the buy-button elements, and the
// first itemprop values of every scope and of the document.
struct PageScan {
  std::optional<std::string> page_url;
  std::optional<std::string> description;
  html::Node addtocart;
  html::Node product_id_element;
  ScopeFields fields;
  std::vector<size_t> scopes;  // into `fields`, in document order
  ItemScan items;

  explicit PageScan(const html::Document& doc) {
    const Selectors& s = selectors();
    // Iterative pre-order walk that also sees each element's end, so a scope
    // is closed exactly when the walk leaves its subtree.
    std::vector<html::Node> open_scopes;
    std::vector<size_t> open_scope_ids;  // into `fields`, beside open_scopes
    const html::Node root = doc.root();
    html::Node n = root;
    while (n) {
      if (n.is_element() && n.may_have_attributes()) {
        if (n.tag_name() == "meta") {
          take_first_value(page_url, s.OG_URL_SEL, n);
          take_first_value(description, s.OG_DESC_SEL, n);
        }
        if (!addtocart && s.ADDTOCART_SEL.matches(n)) addtocart = n;
        if (!product_id_element && s.PRODUCT_ID_ATTR_SEL.matches(n)) product_id_element = n;
        // A scope's own itemprop counts for it: open it first.
        std::optional<size_t> owner;
        if (!open_scope_ids.empty()) owner = open_scope_ids.back();
        std::optional<size_t> product_scope;
        if (s.PRODUCT_SCOPE_SEL.matches(n)) {
          scopes.push_back(fields.open());
          open_scopes.push_back(n);
          open_scope_ids.push_back(scopes.back());
          product_scope = scopes.back();
        }
        items.enter(n, product_scope, owner);
        fields.visit(n);
      }
      if (html::Node child = n.first_child()) {
        n = child;
        continue;
      }
      for (;;) {
        if (!open_scopes.empty() && open_scopes.back() == n) {
          open_scopes.pop_back();
          open_scope_ids.pop_back();
          fields.close();
        }
        items.leave(n);
        if (n == root) return;
        if (html::Node next = n.next_sibling()) {
          n = next;
          break;
        }
        n = n.parent();
      }
    }
  }

  std::optional<std::string> product_id() const {
    if (std::optional<std::string> id = addtocart_id(addtocart)) return id;
    if (!product_id_element) return std::nullopt;
    std::string_view value = product_id_element.attr("data-product-id").value_or("");
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
};

std::optional<std::string> text_of(const SharedText& value) {
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::string> absolutized(const SharedText& url, const std::optional<std::string>& base) {
  if (!url) return std::nullopt;
  return absolutize(*url, base ? std::optional<std::string_view>(*base) : std::nullopt);
}

MicrodataProduct product_of(const Fields& f) {
  MicrodataProduct p;
  p.name = *f[NAME];
  p.price = text_of(f[PRICE]);
  p.currency = text_of(f[CURRENCY]);
  return p;
}

// A product scope's product: each field from the scope's own properties
// first, the price and currency next from its first priced offer, and only
// then from the first value anywhere inside the scope (which nested items
// may have given).
MicrodataProduct scoped_product_of(const Fields& all, const Fields& own, std::vector<MicrodataOffer> offers) {
  Fields f = all;
  for (size_t k = 0; k < FIELD_COUNT; ++k)
    if (own[k]) f[k] = own[k];
  MicrodataProduct p = product_of(f);
  if (!own[PRICE]) {
    for (const MicrodataOffer& o : offers) {
      if (!o.price) continue;
      p.price = o.price;
      if (!own[CURRENCY] && o.currency) p.currency = o.currency;
      break;
    }
  }
  p.offers = std::move(offers);
  return p;
}

}  // namespace

std::optional<std::string> element_value(html::Node element) {
  for (std::string_view attr : {"content", "src", "href"}) {
    if (std::optional<std::string_view> v = element.attr(attr)) return std::string(*v);
  }
  std::string text = element.text();
  std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<MicrodataProduct> extract_from_dom(const html::Document& document, std::string_view page_address,
                                               std::string_view base_url) {
  PageScan page(document);
  if (!page_address.empty()) page.page_url = std::string(page_address);
  const std::optional<std::string> base = !base_url.empty() ? std::optional<std::string>(base_url) : page.page_url;
  std::vector<MicrodataProduct> products;
  size_t named_scopes = 0;
  for (size_t scope : page.scopes) {
    const Fields& f = page.fields.of(scope);
    if (!f[NAME]) continue;
    ++named_scopes;
    std::vector<MicrodataOffer> offers;
    for (const ItemScan::Found& o : page.items.offers())
      if (o.owner == scope) offers.push_back(o.offer);
    const Fields& own = page.items.own(scope);
    MicrodataProduct p = scoped_product_of(f, own, std::move(offers));
    for (MicrodataOffer& o : p.offers)
      if (o.url) o.url = absolutize(*o.url, base);
    const SharedText& image = own[IMAGE] ? own[IMAGE] : f[IMAGE];
    const SharedText& url = own[URL] ? own[URL] : f[URL];
    p.image = absolutized(image, base);
    // The page's address is the first product's: the products after it
    // without an address of their own (related items, a carousel) would
    // otherwise all take it as their id and overwrite one another.
    p.url = url ? absolutized(url, base) : products.empty() ? page.page_url : std::nullopt;
    // A scope nested in the previous one that found exactly the same values
    // (the same elements) makes the same product, whose second upsert would
    // change nothing: it is left out, so nesting cannot multiply the list.
    if (!products.empty() && products.back() == p) continue;
    products.push_back(std::move(p));
  }
  // Page-level facts describe the page's one product; on a listing page they
  // belong to none of its products in particular.
  if (named_scopes == 1) {
    products[0].description = page.description;
    products[0].product_id = page.product_id();
  }
  if (!products.empty()) return products;

  // No scope gave a product: the document's own first values, and the page
  // URL rather than any itemprop url.
  const Fields& f = page.fields.of(0);
  if (!f[NAME]) return products;
  MicrodataProduct p = product_of(f);
  p.image = absolutized(f[IMAGE], base);
  p.url = page.page_url;
  p.description = page.description;
  p.product_id = page.product_id();
  products.push_back(std::move(p));
  return products;
}

namespace {

void ingest_into_sink(RecordedWrites& writes, const std::vector<MicrodataProduct>& products, const PriceScale& scale) {
  for (const MicrodataProduct& p : products) {
    const std::string& id = p.product_id ? *p.product_id : p.url ? *p.url : p.name;
    json::Object props;
    if (p.product_id) props.set("product_id", *p.product_id);
    if (p.url) props.set("url", *p.url);
    if (p.price) {
      const json::Value price(*p.price);
      const std::string_view own = p.currency ? std::string_view(*p.currency) : std::string_view();
      if (std::optional<PriceVerdict> v = scale.verdict(&price, std::nullopt, own)) v->write_into(props);
    }
    // The scope's own currency outranks the page currency the verdict wrote
    // when it is an ISO 4217 code, written upper case; any other text stands
    // only where nothing better is known.
    if (p.currency) {
      if (std::optional<Currency> c = find_currency(*p.currency)) {
        props.set("currency", std::string(c->code));
      } else if (props.find("currency") == nullptr) {
        props.set("currency", *p.currency);
      }
    }
    if (p.image) props.set("image", *p.image);
    if (p.description) {
      std::string_view d = trim_unicode_space(*p.description);
      if (!d.empty()) props.set("description", std::string(d));
    }
    if (!has_product_signal(props)) continue;
    const uint32_t index =
        writes.upsert_node(NodeKind::Product, id, p.name, json::to_text(json::Value(std::move(props))));
    // Offer nodes as JSON-LD offers make them, with the item's properties
    // under their schema.org names, as found.
    for (size_t i = 0; i < p.offers.size(); ++i) {
      const MicrodataOffer& o = p.offers[i];
      json::Object offer;
      offer.set("@type", std::string("Offer"));
      if (o.price) offer.set("price", *o.price);
      if (o.currency) offer.set("priceCurrency", *o.currency);
      if (o.availability) offer.set("availability", *o.availability);
      if (o.url) offer.set("url", *o.url);
      std::string offer_id = id + "#offer";
      if (p.offers.size() > 1) offer_id += std::to_string(i);
      writes.upsert_node(NodeKind::Offer, offer_id, o.price.value_or(""), json::to_text(json::Value(std::move(offer))));
      writes.add_edge(index, RelType::Offers, offer_id);
    }
  }
}

}  // namespace

void ingest_microdata(RecordedWrites& writes, const std::vector<MicrodataProduct>& products, const PriceScale& scale) {
  ingest_into_sink(writes, products, scale);
}

std::optional<MicrodataProduct> product_from_meta(const html::Document& document, std::string_view page_address,
                                                  std::string_view base_url) {
  // Property names in order of precedence: a sale price is the one paid.
  static constexpr std::string_view PRICE_KEYS[] = {"product:sale_price:amount", "product:price:amount",
                                                    "og:price:amount", "og:price"};
  static constexpr std::string_view CURRENCY_KEYS[] = {"product:sale_price:currency", "product:price:currency",
                                                       "og:price:currency"};
  std::optional<std::string> prices[std::size(PRICE_KEYS)];
  std::optional<std::string> currencies[std::size(CURRENCY_KEYS)];
  std::optional<std::string> title, image, url, description;
  document.for_each_element([&](html::Node n) {
    if (!n.may_have_attributes() || n.tag_name() != "meta") return;
    std::optional<std::string_view> key = n.attr("property");
    if (!key) key = n.attr("name");
    const std::optional<std::string_view> content = n.attr("content");
    if (!key || !content) return;
    auto first = [&](std::optional<std::string>& slot) {
      if (!slot) slot = std::string(*content);
    };
    for (size_t i = 0; i < std::size(PRICE_KEYS); ++i)
      if (*key == PRICE_KEYS[i]) first(prices[i]);
    for (size_t i = 0; i < std::size(CURRENCY_KEYS); ++i)
      if (*key == CURRENCY_KEYS[i]) first(currencies[i]);
    if (*key == "og:title") first(title);
    if (*key == "og:image") first(image);
    if (*key == "og:url") first(url);
    if (*key == "og:description" || *key == "description") first(description);
  });
  MicrodataProduct p;
  for (std::optional<std::string>& price : prices) {
    if (price && !trim_unicode_space(*price).empty()) {
      p.price = std::move(price);
      break;
    }
  }
  if (!p.price || !title) return std::nullopt;
  p.name = std::string(trim_unicode_space(*title));
  for (std::optional<std::string>& currency : currencies) {
    if (currency) {
      p.currency = std::move(currency);
      break;
    }
  }
  p.url = url;
  if (!page_address.empty()) p.url = std::string(page_address);
  if (image) p.image = absolutize(*image, !base_url.empty() ? std::optional<std::string_view>(base_url) : p.url);
  p.description = std::move(description);
  return p;
}

std::string absolutize(std::string_view url, std::optional<std::string_view> base) {
  return absolutize_url(url, base);
}

}  // namespace vyr::extract::microdata
