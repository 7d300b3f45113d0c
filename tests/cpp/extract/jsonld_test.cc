/*
 * Tests JSON-LD extraction in four stages: flattening a parsed block into candidate objects,
 * reading script blocks out of a parsed HTML document, deciding whether an object is a product,
 * and ingesting one object into recorded graph writes. Ingestion results are checked by replaying
 * the writes into a fresh GraphBuilder and comparing the graph_dump lines, one per node then one
 * per edge. The helpers below turn JSON text into values and results into strings, so each test
 * compares whole outputs. Every case builds its own RecordedWrites or PageRecords, so no state
 * carries from one case to the next.
 */
#include "extract/jsonld.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_dump.h"

namespace vyr::extract {
namespace {

// Parses test input; a parse failure is reported with the offending text and a default Value is
// returned, so the test fails visibly instead of dereferencing an empty optional.
json::Value js(std::string_view text) {
  std::optional<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// "Kind id|name|props" with the props given as JSON in any member order.
std::string node(std::string_view kind, std::string_view id, std::string_view name, std::string_view props) {
  // Builds the same "Kind id|name|props" shape that testing::dump writes for a node. The props
  // pass through a parse and json::to_text, which also strips the whitespace and line breaks of
  // the multi-line raw strings used in the expectations.
  std::string line(kind);
  line.append(" ").append(id).append("|").append(name).append("|").append(json::to_text(js(props)));
  return line;
}

// Ingests one object with an optional canonical URL and a price scale that defaults to the empty
// one. The last argument to ingest_object is always std::nullopt here. The result is the dump of
// the replayed graph, nodes first, then edges.
std::vector<std::string> ingested(std::string_view object, std::optional<std::string_view> canonical = std::nullopt,
                                  const PriceScale& scale = PriceScale::empty()) {
  RecordedWrites writes;
  ingest_object(writes, js(object), scale, canonical, std::nullopt);
  GraphBuilder builder = testing::replayed(writes);
  return testing::dump(std::move(builder));
}

// Serializes each collected record so whole record lists compare as strings.
std::vector<std::string> texts(const PageRecords& records) {
  std::vector<std::string> out;
  for (const json::Value& v : records) out.push_back(json::to_text(v));
  return out;
}

// Arrays are flattened recursively and scalars are dropped, so "just text" yields nothing while an
// empty object is still kept as one record.
TEST(JsonLdBlocks, FlattensGraphsListsAndArrays) {
  const struct {
    std::string_view block;
    std::vector<std::string> objects;
  } cases[] = {
      {R"({"@graph":[{"@type":"WebSite"},{"@type":"Organization"},{"@type":"Product","name":"A"}]})",
       {R"({"@type":"WebSite"})", R"({"@type":"Organization"})", R"({"@type":"Product","name":"A"})"}},
      // "@graph" wins over a sibling itemListElement; the rest is dropped.
      {R"({"@type":"ItemList","@graph":{"n":1},"itemListElement":[{"n":2}]})", {R"({"n":1})"}},
      // ListItems give their "item"; those without one are kept whole.
      {R"({"@type":"ItemList","itemListElement":[{"@type":"ListItem","item":{"@type":"Product","n":1}},
                                                 {"@type":"ListItem","position":2},"text",
                                                 {"item":[{"n":3},{"@graph":[{"n":4}]}]}]})",
       {R"({"@type":"Product","n":1})", R"({"@type":"ListItem","position":2})", R"({"n":3})", R"({"n":4})"}},
      {R"({"itemListElement":{"n":5},"x":1})", {R"({"n":5})"}},
      {R"([[{"n":1}],2,null,"s",{"n":2}])", {R"({"n":1})", R"({"n":2})"}},
      {R"({})", {"{}"}},
      {R"("just text")", {}},
      // Products nested in other objects follow the object that holds them;
      // a product's own members stay inside it.
      {R"({"@type":"Review","itemReviewed":{"@type":"Product","n":1}})",
       {R"({"@type":"Review","itemReviewed":{"@type":"Product","n":1}})", R"({"@type":"Product","n":1})"}},
      {R"({"@type":"WebPage","mainEntity":{"@type":"ItemPage","about":[{"@type":"product","n":2}]}})",
       {R"({"@type":"WebPage","mainEntity":{"@type":"ItemPage","about":[{"@type":"product","n":2}]}})",
        R"({"@type":"ItemPage","about":[{"@type":"product","n":2}]})", R"({"@type":"product","n":2})"}},
      {R"({"@type":"Product","subjectOf":{"@type":"Product","n":3}})",
       {R"({"@type":"Product","subjectOf":{"@type":"Product","n":3}})"}},
  };
  // A fresh PageRecords per case keeps one case's objects out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    PageRecords out;
    collect_objects(js(c.block), out);
    EXPECT_EQ(texts(out), c.objects);
  }
}

TEST(JsonLdBlocks, ReadsEveryParsableScriptBlockInOrder) {
  // Of the eight blocks, those expected to drop are: the trailing comma of n:2, the non-ld+json
  // type of n:4, the unclosed 10000-deep array, and the trailing comma inside the comment of n:8.
  const html::Document doc = html::Document::parse(R"(<html><head>
      <script type="application/ld+json">{"n":1}</script>
      <script type="application/ld+json">{"n":2,}</script>
      <script type="application/ld+json"><!-- {"n":3} --></script>
      <script type="application/json">{"n":4}</script>
      </head><body><script type="application/ld+json">
        [{"n":5},{"n":6}]
      </script><script type="application/ld+json">{"deep":)" +
                                                   std::string(10000, '[') + R"(</script>
      <script type="application/ld+json">//<![CDATA[
        {"n":"7	line
      break \" quote"}
      //]]></script><script type="application/ld+json"><!-- {"n":8,} --></script></body></html>)");
  // Comment and CDATA wrappers and raw control characters in strings are
  // read leniently once the strict reader refused the block; any other
  // fault still drops it.
  EXPECT_EQ(texts(jsonld_from_dom(doc)), (std::vector<std::string>{R"({"n":1})", R"({"n":3})", R"({"n":5})",
                                                                   R"({"n":6})", R"({"n":"7\tline\n      break \" quote"})"}));
}

// Each case is a single object judged alone; "product" is the expected verdict of
// is_product_object.
TEST(JsonLdProducts, PassTheProductTestOnlyWithEvidence) {
  const struct {
    std::string_view object;
    bool product;
  } cases[] = {
      {R"({"@type":"Product","name":"A","offers":{"price":"12.99"}})", true},
      {R"({"@type":["Thing","Product"],"sku":"S1"})", true},
      {R"({"@type":"Product","offers":[{"lowPrice":15}]})", true},  // the verdict writes price_cents
      {R"({"@type":"Product","offers":[]})", false},
      {R"({"@type":"Product","price":12})", false},  // a numeric price is no evidence by itself
      {R"({"@type":"Product","image":[{"url":"https://a/1.jpg"}]})", true},
      {R"({"@type":"Product","url":"https://s/product/1"})", true},
      {R"({"@type":"Product","url":"https://s/item/1","name":"A"})", false},
      {R"({"@type":"product","sku":"S1"})", true},  // shops write the type in any case
      {R"({"@type":"http://schema.org/Product","sku":"S1"})", true},
      {R"({"@type":"https://schema.org/Thing","sku":"S1"})", false},
      {R"({"@type":"Product","offers":{"priceSpecification":[{"price":3,"priceType":"https://schema.org/ListPrice"},{"price":2.25}]}})", true},
      {R"({"@type":"ProductGroup","hasVariant":[{"@type":"Product"},{"@type":"Product","gtin":"1"}]})", true},
      {R"({"@type":"ProductGroup","hasVariant":{"@type":"Product","mpn":"M"}})", true},
      {R"({"@type":"ProductGroup","sku":"S1"})", false},
      {R"(["@type","Product"])", false},
  };
  // The final case is an array, not an object, so it must fail even though it contains the strings
  // "@type" and "Product".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(is_product_object(js(c.object)), c.product);
  }
}

// One rich product whose dump must list the product, each neighbour node and every edge in order.
// It also checks derived props: the logo URL is left out of "images", availability loses its
// schema.org prefix, and ratingCount becomes review_count.
TEST(JsonLdProducts, WriteTheProductAndItsNeighbours) {
  const std::string_view product = R"({
    "@context":"https://schema.org","@type":"Product","name":"Lamp","sku":"L1",
    "brand":"Acme","manufacturer":{"@type":"Organization","name":"Acme"},
    "image":["https://s/a.jpg","https://s/logo.png","https://s/b.jpg"],
    "offers":{"@type":"Offer","price":"12.99","availability":"https://schema.org/InStock",
              "itemCondition":"NewCondition","priceValidUntil":"2025-01-01","seller":{"name":"Shop"},
              "url":"https://s/p/l1"},
    "aggregateRating":{"ratingValue":4.5,"ratingCount":10},
    "review":[{"reviewBody":"Good","author":"Ann","datePublished":"2024-01-02","reviewRating":{"ratingValue":5}},
              "bad",
              {"author":{"@type":"Person","name":"Bo"},"reviewRating":{}}]})";
  // Expected order: the product, the Organization, the Offer, the rating, then reviews with their
  // authors. The offer's name is the JSON text of its price, so the string price "12.99" shows
  // with quotes. The review given as the plain string "bad" still takes a number, review1, with an
  // empty name and empty props.
  const std::vector<std::string> expected = {
      node("Product", "L1", "Lamp", R"({
        "@context":"https://schema.org","@type":"Product","name":"Lamp","sku":"L1",
        "brand":"Acme","manufacturer":{"@type":"Organization","name":"Acme"},
        "image":"https://s/a.jpg","images":["https://s/a.jpg","https://s/b.jpg"],
        "offers":{"@type":"Offer","price":"12.99","availability":"https://schema.org/InStock",
                  "itemCondition":"NewCondition","priceValidUntil":"2025-01-01","seller":{"name":"Shop"},
                  "url":"https://s/p/l1"},
        "aggregateRating":{"ratingValue":4.5,"ratingCount":10},
        "review":[{"reviewBody":"Good","author":"Ann","datePublished":"2024-01-02","reviewRating":{"ratingValue":5}},
                  "bad",{"author":{"@type":"Person","name":"Bo"},"reviewRating":{}}],
        "price":"12.99","price_cents":1299,"price_scale":2,"price_confident":false,"price_score":0,
        "availability":"InStock","item_condition":"NewCondition","price_valid_until":"2025-01-01",
        "seller_name":"Shop","rating_value":4.5,"review_count":10,"url":"https://s/p/l1"})"),
      // A brand and a manufacturer of one name are one node; the later kind wins.
      node("Organization", "Acme", "Acme", R"({"@type":"Organization","name":"Acme"})"),
      node("Offer", "L1#offer", "\"12.99\"", R"({"@type":"Offer","price":"12.99","availability":"https://schema.org/InStock",
              "itemCondition":"NewCondition","priceValidUntil":"2025-01-01","seller":{"name":"Shop"},
              "url":"https://s/p/l1"})"),
      node("AggregateRating", "L1#rating", "4.5", R"({"ratingValue":4.5,"ratingCount":10,"rating_value":4.5,"review_count":10})"),
      node("Review", "L1#review0", "Good", R"({"reviewBody":"Good","author":"Ann","datePublished":"2024-01-02",
              "reviewRating":{"ratingValue":5},"rating_value":5,"date":"2024-01-02"})"),
      node("Person", "Ann", "Ann", R"("Ann")"),
      node("Review", "L1#review1", "", "{}"),
      node("Review", "L1#review2", "", R"({"author":{"@type":"Person","name":"Bo"},"reviewRating":{}})"),
      node("Person", "Bo", "Bo", R"({"@type":"Person","name":"Bo"})"),
      "L1 -Brand-> Acme",
      "L1 -Manufacturer-> Acme",
      "L1 -Offers-> L1#offer",
      "L1 -AggregateRating-> L1#rating",
      "L1 -Review-> L1#review0",
      "L1 -Review-> L1#review1",
      "L1 -Review-> L1#review2",
      "L1#review0 -Author-> Ann",
      "L1#review2 -Author-> Bo",
  };
  // The whole graph is compared at once, so any extra node, missing edge or change in order fails
  // this case.
  EXPECT_EQ(ingested(product), expected);
}

// Each case only varies the offers; the expected value is the product's "availability" prop, or
// none.
TEST(JsonLdProducts, InStockWhenAnyOfferIs) {
  const struct {
    std::string_view offers;
    std::optional<std::string> availability;
  } cases[] = {
      {R"([{"availability":"https://schema.org/OutOfStock"},{"availability":"http://schema.org/InStock"}])",
       "InStock"},
      // An aggregate's own offers count; the first text when none is in stock.
      {R"({"@type":"AggregateOffer","lowPrice":"5","offers":[{"availability":"SoldOut"},{"availability":"InStock"}]})",
       "InStock"},
      {R"([{"price":"1"},{"availability":"https://schema.org/SoldOut"},{"availability":"OutOfStock"}])", "SoldOut"},
      {R"([{"availability":"OutOfStock"},{"availability":"instock"}])", "instock"},
      {R"([{"price":"1"},{"availability":7}])", std::nullopt},
  };
  // Name and sku are fixed so the product passes the evidence test whatever its offers hold, and
  // nodes[0] is always the product.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offers);
    const std::string product = R"({"@type":"Product","name":"A","sku":"S","offers":)" + std::string(c.offers) + "}";
    const std::vector<std::string> nodes = ingested(product);
    ASSERT_FALSE(nodes.empty());
    // The props are everything after the second '|' of the product line. For "Product S|A|{...}"
    // the first find stops at the bar after S and the second at the bar after A, so the substring
    // starts at '{'. This relies on neither id nor name containing '|'.
    const std::optional<json::Value> props = json::parse(nodes[0].substr(nodes[0].find('|', nodes[0].find('|') + 1) + 1));
    ASSERT_TRUE(props.has_value());
    // get_string yields null when the member is absent or not a string, which is how the numeric
    // availability 7 maps to nullopt.
    const std::string* got = props->get_string("availability");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.availability);
  }
}

// The cases fix the id order: an integral productId within signed 64 bits comes first. A present
// @id means a string @id is used as is, even when empty, and a non-string one means the name.
// Without @id, a string sku comes next, then the name, then the url, else an empty id.
TEST(JsonLdProducts, ChooseTheProductId) {
  const struct {
    std::string_view object, id;
  } cases[] = {
      {R"({"productId":12345,"@id":"x","name":"N","sku":"S"})", "12345"},
      {R"({"productId":-7,"name":"N","sku":"S"})", "-7"},
      {R"({"productId":"","sku":"S","name":"N"})", "S"},
      {R"({"productId":1.5,"sku":"S","name":"N"})", "S"},
      {R"({"productId":18446744073709551615,"sku":"S","name":"N"})", "S"},  // beyond 64-bit signed
      {R"({"@id":5,"sku":"S","name":"N"})", "N"},                         // a present non-string @id means the name
      {R"({"@id":"","sku":"S","name":"N"})", ""},
      {R"({"sku":["S"],"url":"https://s/product/1","name":"N","gtin":"1"})", "N"},
      {R"({"url":"https://s/product/1","name":"N"})", "https://s/product/1"},
      {R"({"name":"N","gtin":"1"})", "N"},
      {R"({"gtin":"1"})", ""},
  };
  // Every case is forced to type Product. mpn is added only when there is no sku, so each object
  // has evidence and is written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    json::Value v = js(c.object);
    v.as_object().set("@type", "Product");
    if (v.get("sku") == nullptr) v.as_object().set("mpn", "evidence");
    RecordedWrites writes;
    ingest_object(writes, v, PriceScale::empty(), std::nullopt, std::nullopt);
    GraphBuilder builder = testing::replayed(writes);
    // No case has offers, brands or reviews, so the product must be the only node and node(0) is
    // it.
    ASSERT_EQ(builder.node_count(), 1u);
    EXPECT_EQ(builder.text(builder.node(0).id), c.id);
  }
}

// The lowPrice "10.5" is written as "10.50" at scale 2, giving price_cents 1050.
TEST(JsonLdProducts, PriceOffersAndUrls) {
  // An AggregateOffer priced from lowPrice: one offer node with an empty name.
  EXPECT_EQ(ingested(R"({"@type":"Product","name":"A","offers":{"@type":"AggregateOffer","lowPrice":"10.5","highPrice":"20"}})"),
            (std::vector<std::string>{
                node("Product", "A", "A", R"({"@type":"Product","name":"A","offers":{"@type":"AggregateOffer",
                     "lowPrice":"10.5","highPrice":"20"},"price":"10.50","price_cents":1050,"price_scale":2,
                     "price_confident":false,"price_score":0})"),
                node("Offer", "A#offer", "", R"({"@type":"AggregateOffer","lowPrice":"10.5","highPrice":"20"})"),
                "A -Offers-> A#offer",
            }));
  // Offers in an array are numbered; a non-object offer is kept as found.
  EXPECT_EQ(ingested(R"({"@type":"Product","sku":"S","offers":[{"price":5},"x"]})"),
            (std::vector<std::string>{
                node("Product", "S", "", R"({"@type":"Product","sku":"S","offers":[{"price":5},"x"],"price":"5",
                     "price_cents":500,"price_scale":2,"price_confident":false,"price_score":0})"),
                node("Offer", "S#offer0", "5", R"({"price":5})"),
                node("Offer", "S#offer1", "", R"("x")"),
                "S -Offers-> S#offer0",
                "S -Offers-> S#offer1",
            }));
  // The URL: the product's own (even null), else the first offer's, else the canonical.
  const struct {
    // The object is given type Product and sku S before ingestion, so only its url and offers
    // differ.
    std::string_view object;
    // Passed to ingest_object as the canonical URL; nullopt in the last case leaves no fallback.
    std::optional<std::string_view> canonical;
    // The expected JSON text of the "url" prop, or "none" when the prop is absent.
    std::string_view url;
  } urls[] = {
      {R"({"url":"https://s/own","offers":{"url":"https://s/offer"}})", "https://s/canon", R"("https://s/own")"},
      {R"({"offers":[{"url":"https://s/offer"}]})", "https://s/canon", R"("https://s/offer")"},
      {R"({"offers":[{"url":""}]})", "https://s/canon", R"("https://s/canon")"},
      {R"({"url":null})", "https://s/canon", "null"},
      {R"({})", std::nullopt, "none"},
  };
  // An offer url of "" is skipped for the canonical, while an explicit null url on the product is
  // kept as null.
  for (const auto& c : urls) {
    SCOPED_TRACE(c.object);
    json::Value v = js(c.object);
    v.as_object().set("@type", "Product");
    v.as_object().set("sku", "S");
    RecordedWrites writes;
    ingest_object(writes, v, PriceScale::empty(), c.canonical, std::nullopt);
    GraphBuilder builder = testing::replayed(writes);
    const json::Value props = js(builder.text(builder.node(0).props));
    // A null pointer means the prop is absent, printed as "none"; a JSON null prints as "null".
    const json::Value* url = props.get("url");
    EXPECT_EQ(url ? json::to_text(*url) : "none", c.url);
  }
}

// Offer-level price and currency override the page-wide scale.
TEST(JsonLdProducts, TheOffersOwnPriceAndCurrencyWin) {
  // The page's only price evidence is a priceCurrency of EUR, which the case with a non-code
  // currency symbol falls back to.
  const PriceScale page = PriceScale::from_html(R"({"priceCurrency":"EUR"})");
  const struct {
    std::string_view offers, price, currency;
    // The expected price_scale. The cases show 2 for PLN, CHF and EUR, 0 for CLP and 3 for KWD, so
    // "1.250" keeps three decimals.
    int scale;
  } cases[] = {
      {R"({"price":"349,95","priceCurrency":"pln"})", R"("349.95")", R"("PLN")", 2},
      {R"({"price":"24990","priceCurrency":"CLP"})", R"("24990")", R"("CLP")", 0},
      {R"({"price":"12.5","priceCurrency":"€"})", R"("12.50")", R"("EUR")", 2},  // not a code: the page's
      {R"({"priceSpecification":[{"price":3,"priceType":"https://schema.org/ListPrice"},
          {"price":2.25,"priceCurrency":"CHF"}]})", R"("2.25")", R"("CHF")", 2},
      {R"({"priceSpecification":{"price":"1.250","priceCurrency":"KWD"}})", R"("1.250")", R"("KWD")", 3},
  };
  // The ListPrice entry in priceSpecification is passed over for the plain one, so that case
  // prices at 2.25 CHF rather than 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offers);
    json::Value v = js(R"({"@type":"Product","sku":"S"})");
    v.as_object().set("offers", js(c.offers));
    RecordedWrites writes;
    ingest_object(writes, v, page, std::nullopt, std::nullopt);
    GraphBuilder builder = testing::replayed(writes);
    const json::Value props = js(builder.text(builder.node(0).props));
    EXPECT_EQ(json::to_text(*props.get("price")), c.price);
    EXPECT_EQ(json::to_text(*props.get("currency")), c.currency);
    EXPECT_EQ(json::to_text(*props.get("price_scale")), std::to_string(c.scale));
  }
}

// "&amp;" in the name and "&iacute;" and "&lt;" in the description must reach the stored node
// decoded.
TEST(JsonLdProducts, DecodeCharacterReferencesInNamesAndDescriptions) {
  RecordedWrites writes;
  ingest_object(writes, js(R"({"@type":"Product","name":"Black &amp; Silver","sku":"S",
                               "description":"Elo&iacute;sa &lt;3"})"),
                PriceScale::empty(), std::nullopt, std::nullopt);
  GraphBuilder builder = testing::replayed(writes);
  // Reads the name from the builder directly instead of a dump line, since the decoded name
  // contains '&'.
  EXPECT_EQ(builder.text(builder.node(0).name), "Black & Silver");
  const json::Value props = js(builder.text(builder.node(0).props));
  EXPECT_EQ(props.get("description")->as_string(), "Elo\xC3\xADsa <3");
}

// The page shows "$1,299.00", so the integer offer price 129900 is read as cents. The expected
// values are price "1299", price_cents 129900 and price_score 2.
TEST(JsonLdProducts, PageEvidenceDecidesThePriceUnit) {
  const PriceScale scale = PriceScale::from_html("<p>Now $1,299.00</p>");
  const std::vector<std::string> lines =
      ingested(R"({"@type":"Product","name":"TV","offers":{"price":129900}})", std::nullopt, scale);
  ASSERT_FALSE(lines.empty());
  // Same props slice as above: text after the second '|' of the product line.
  const json::Value props = js(lines[0].substr(lines[0].find('|', lines[0].find('|') + 1) + 1));
  EXPECT_EQ(json::to_text(*props.get("price")), R"("1299")");
  EXPECT_EQ(json::to_text(*props.get("price_cents")), "129900");
  EXPECT_EQ(json::to_text(*props.get("price_score")), "2");
}

// The bare product has no sku, offers, image or product url, so its only possible evidence is the
// canonical URL.
TEST(JsonLdProducts, CanonicalUrlStandsInForEvidence) {
  // Without evidence of its own, a product is accepted through a product-like
  // canonical URL, and dropped with everything it names otherwise.
  const std::string_view bare = R"({"@type":"Product","name":"A","brand":"B","aggregateRating":{"ratingValue":1}})";
  // A canonical path containing "/products/" accepts it. The five lines are the product, the brand
  // organization, the rating node and their two edges.
  EXPECT_EQ(ingested(bare, "https://s/products/a").size(), 5u);  // product, brand, rating, two edges
  // A canonical without a product-like path, or none at all, drops the product together with its
  // brand and rating.
  EXPECT_TRUE(ingested(bare, "https://s/a").empty());
  EXPECT_TRUE(ingested(bare).empty());
}

// The group itself is not written as a node, and the variant without a Product type (V2) is
// dropped. Each written variant's product_group_id is set from the group's productGroupID, "G1",
// not its @id, and overwrites V1's own "old".
TEST(JsonLdProducts, GroupsWriteTheirVariants) {
  EXPECT_EQ(ingested(R"({"@type":"ProductGroup","productGroupID":"G1","@id":"g","hasVariant":[
                         {"@type":"Product","sku":"V1","product_group_id":"old"},
                         {"sku":"V2"},
                         {"@type":"Product","sku":"V3","offers":{"price":"2"}},
                         {"@type":"ProductGroup","url":"","hasVariant":{"@type":"Product","sku":"V4"}}]})"),
            (std::vector<std::string>{
                node("Product", "V1", "", R"({"@type":"Product","sku":"V1","product_group_id":"G1"})"),
                node("Product", "V3", "", R"({"@type":"Product","sku":"V3","offers":{"price":"2"},"price":"2",
                     "price_cents":200,"price_scale":2,"price_confident":false,"price_score":0,
                     "product_group_id":"G1"})"),
                node("Offer", "V3#offer", "\"2\"", R"({"price":"2"})"),
                // A nested group with an empty id gives its variants none, never its parent's.
                node("Product", "V4", "", R"({"@type":"Product","sku":"V4"})"),
                "V3 -Offers-> V3#offer",
            }));
}

// An unnamed brand object and a manufacturer array give no Organization node. The string rating
// "4" gives a rating node with empty props. The single review object is numbered review0, and its
// author with an empty name gives no Person and no Author edge.
TEST(JsonLdProducts, RatingsAndEntitiesOfUnexpectedShapes) {
  EXPECT_EQ(ingested(R"({"@type":"Product","sku":"S","brand":{"@type":"Brand"},"manufacturer":["M"],
                         "aggregateRating":"4","review":{"reviewBody":"Solo","author":{"name":""}}})"),
            (std::vector<std::string>{
                node("Product", "S", "", R"({"@type":"Product","sku":"S","brand":{"@type":"Brand"},"manufacturer":["M"],
                     "aggregateRating":"4","review":{"reviewBody":"Solo","author":{"name":""}}})"),
                node("AggregateRating", "S#rating", "", "{}"),
                node("Review", "S#review0", "Solo", R"({"reviewBody":"Solo","author":{"name":""}})"),
                "S -AggregateRating-> S#rating",
                "S -Review-> S#review0",
            }));
  // A non-product type yields nothing even with a sku.
  EXPECT_TRUE(ingested(R"({"@type":"Organization","name":"Shop","sku":"x"})").empty());
  // An empty object has no type, so nothing is written.
  EXPECT_TRUE(ingested(R"({})").empty());
}

}  // namespace
}  // namespace vyr::extract
