/*
 * Exercises the page extraction pipeline end to end, and its helpers: the product-signal test on
 * one JSON object, the byte searches for a canonical link and an og:url origin, and the resolution
 * of a page's address, base and site. The main cases check that each page yields exactly one
 * source. They also check that reading JSON-LD by the byte scan and by the full document tree ends
 * in the same graph, compared as the line dump of a GraphBuilder. Batch and streamed ingestion
 * through a PageFeed must fold pages in page order whatever order the workers finish in. Hostile
 * pages must finish with what they hold.
 */
#include "extract/pipeline.h"
#include "extract/reading_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "graph_dump.h"

namespace vyr::extract {
namespace {

// A failed parse or a non-object records a non-fatal failure naming the text and returns an empty
// object, so the remaining cases still run.
json::Object obj(std::string_view text) {
  std::optional<json::Value> v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::Object();
}

std::string opt(const std::optional<std::string>& s) { return s ? *s : "<none>"; }

std::string jsonld(std::string_view block) {
  return "<script type=\"application/ld+json\">" + std::string(block) + "</script>";
}

const char* outcome(const PageExtract& e) {
  // The names follow PageExtract's alternatives in the order index() numbers them, so index 0
  // prints "Platform". Each alternative needs its name at its own place here.
  static const char* const NAMES[] = {"Platform", "Analytics", "NextData", "Microdata", "JsonLd", "Hypernova", "Empty"};
  return NAMES[e.index()];
}

// price_cents counts as any number, 0 included, but not as null. price, image, sku, gtin, gtin13
// and mpn count as strings, and the cases show price, sku, gtin and mpn failing when empty,
// numeric or null. url counts only as a string holding "/products/" or "/product/", matched
// case-sensitively. A name or gtin14 alone does not count.
TEST(Pipeline, ProductSignal) {
  const struct {
    std::string_view object;
    bool signal;
  } cases[] = {
      {R"({"price_cents":0})", true},
      {R"({"price_cents":null})", false},
      {R"({"price":"1"})", true},
      {R"({"price":""})", false},
      {R"({"price":12})", false},
      {R"({"image":"x"})", true},
      {R"({"sku":"s"})", true},
      {R"({"gtin":"1"})", true},
      {R"({"gtin13":"1"})", true},
      {R"({"mpn":"m"})", true},
      {R"({"sku":"","gtin":1,"mpn":null})", false},
      {R"({"url":"https://s/products/1"})", true},
      {R"({"url":"https://s/product/1"})", true},
      {R"({"url":"https://s/Product/1"})", false},
      {R"({"url":["https://s/product/1"]})", false},
      {R"({"name":"A","gtin14":"1"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(has_product_signal(obj(c.object)), c.signal);
  }
}

// The href value must be quoted and begin with "http": "http" alone passes and "htt" does not.
// Surrounding spaces are trimmed, the two attributes may come in either order, and no "<link" is
// needed before rel=.
TEST(Pipeline, CanonicalUrl) {
  const struct {
    std::string_view html, url;
  } cases[] = {
      {R"(<link rel="canonical" href="https://s/p/1">)", "https://s/p/1"},
      {R"(<link href=' https://s/p/1 ' rel="canonical">)", "https://s/p/1"},
      // A relative double-quoted link is skipped for a later single-quoted one.
      {R"(<link rel="canonical" href="/p/1"><p>x</p><link rel='canonical' href="https://s/p/2">)", "https://s/p/2"},
      {R"(<link rel="canonical" href="/p/1"><link rel="canonical" href="http://s/p/3">)", "http://s/p/3"},
      // Double-quoted forms are exhausted first: an earlier single-quoted one is missed.
      {R"(<link rel='canonical' href="https://s/a"><link rel="canonical" href="/b">)", "<none>"},
      {R"(<link rel="canonical" href=https://s/p/1>)", "<none>"},
      {R"(<link rel="canonical" href="http">)", "http"},
      {R"(<link rel="canonical" href="htt">)", "<none>"},
      {R"(<link rel="canonical")", "<none>"},
      {R"(rel="canonical" href="https://s/no-tag-start")", "https://s/no-tag-start"},
      {"<p>no link</p>", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(opt(page_canonical_url(c.html)), c.url);
  }
}

// The origin is the scheme and host of a quoted absolute content value, with spaces trimmed. An
// unquoted or relative value, or a quote left open, gives none.
TEST(Pipeline, OriginFromOgUrl) {
  const struct {
    std::string_view html, origin;
  } cases[] = {
      {R"(<meta property="og:url" content="https://shop.example/p/1?x=2">)", "https://shop.example"},
      {R"(<meta property='og:url' content=' https://shop.example/p/1 '>)", "https://shop.example"},
      {R"(<meta content="https://first.example/" property="og:url">)", "<none>"},  // content= must follow og:url
      // The search for content= runs on past the tag.
      {R"(<meta property="og:url"><meta name="x" content="http://other.example/y">)", "http://other.example"},
      {R"(<meta property="og:url" content=https://shop.example/>)", "<none>"},
      {R"(<meta property="og:url" content="/p/1">)", "<none>"},
      {R"(<meta property="og:url" content="https://shop.example)", "<none>"},
      {"<p>og:url</p>", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(opt(page_origin(c.html)), c.origin);
  }
}

// The page's address, base and shop, from what the page states and the
// crawler's address.
TEST(Pipeline, PageMeta) {
  const std::string_view canonical = R"(<link rel="canonical" href="https://WWW.Shop.example/p/1">)";
  const std::string_view og = R"(<meta property="og:url" content="https://og.example/p/2">)";
  const std::string crawl = "https://crawl.example/c/3";
  const struct {
    std::string html;
    std::string_view url;
    std::string_view address, base, site;
  } cases[] = {
      {std::string(canonical) + std::string(og), crawl, "https://WWW.Shop.example/p/1", "https://WWW.Shop.example/p/1",
       "shop.example"},
      {std::string(og), crawl, "https://og.example/p/2", "https://og.example/p/2", "og.example"},
      {R"(<meta property="og:url" content="/p/4">)", crawl, "https://crawl.example/p/4", "https://crawl.example/p/4",
       "crawl.example"},
      {"<p>x</p>", crawl, crawl, crawl, "crawl.example"},
      {"<p>x</p>", "", "<none>", "<none>", "<none>"},
      {std::string(og), "", "https://og.example/p/2", "https://og.example/p/2", "og.example"},
      // A base element: resolved against the crawler's address, else the page's.
      {R"(<base href="/shop/">)" + std::string(og), crawl, "https://og.example/p/2", "https://crawl.example/shop/",
       "og.example"},
      {R"(<BASE target=_top href=https://cdn.example/x/>)" + std::string(og), "", "https://og.example/p/2",
       "https://cdn.example/x/", "og.example"},
      {R"(<base href="shop/">)", "", "<none>", "<none>", "<none>"},
      {R"(<basefont href="https://no.example/">)", crawl, crawl, crawl, "crawl.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    const PageMeta meta = extract_page(c.html, c.url).meta;
    EXPECT_EQ(opt(meta.address), c.address);
    EXPECT_EQ(opt(meta.base), c.base);
    EXPECT_EQ(opt(meta.site), c.site);
  }
}

// Each page ends in one PageExtract alternative. A product with a sku wins as JsonLd over the
// NextData items. A bare product has no signal, so a later NextData or microdata source is taken;
// with no other source it is still JsonLd.
TEST(Pipeline, SelectsOneSourcePerPage) {
  const std::string product = jsonld(R"({"@type":"Product","name":"A","sku":"S1"})");
  const std::string bare = jsonld(R"({"@type":"Product","name":"A"})");
  const std::string org = jsonld(R"([{"@type":"Organization","name":"O"},{"@type":"BreadcrumbList"}])");
  const std::string next = R"(<script id="__NEXT_DATA__" type="application/json">
      {"props":{"pageProps":{"items":[{"id":"n1","name":"N","price":"3.00","sku":"x"}]}}}</script>)";
  const std::string microdata = R"(<div itemscope itemtype="https://schema.org/Product">
      <span itemprop="name">M</span><span itemprop="price" content="4.00"></span></div>)";
  const std::string ga = R"(<div data-ga-product='{"id":"g1","title":"G"}'></div>)";
  const std::string canonical = R"(<link rel="canonical" href="https://s/products/a">)";
  const struct {
    std::string html;
    std::string_view outcome;
    size_t objects;  // records of the outcome
    bool tree;  // whether the document tree was built
  } cases[] = {
      {canonical + product + next, "JsonLd", 1, false},
      {canonical + bare + next, "NextData", 1, false},
      // Records that write no node leave the page to the later stages.
      {canonical + org, "Empty", 0, false},
      {canonical + bare, "JsonLd", 1, false},
      // Microdata is read from the scan's tree, or from the parser's where
      // the builder would restructure the markup (here a misnested <b>).
      {canonical + bare + microdata, "Microdata", 1, false},
      {canonical + bare + "<b><p>x</b></p>" + microdata, "Microdata", 1, true},
      {canonical + ga + bare + org, "Analytics", 1, false},
      {canonical + ga, "Analytics", 0, false},
      // Lower-case type text is matched by the selector but not by the cheap
      // gate of the first stage: the page is read by the last stage.
      {canonical + R"(<script type="Application/LD+JSON">{"@type":"Product","sku":"S"}</script>)", "JsonLd", 1,
       false},
      // Markup the byte scan declines: the blocks come from the tree.
      {canonical + "<template></template>" + product, "JsonLd", 1, true},
      {"<p>nothing</p>", "Empty", 0, false},
      {"", "Empty", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    bool built_tree = false;
    // The scan reading reports through built_tree whether it built the document tree; the flag
    // must match the case's tree column.
    const PageResult r = extract_page_reading(c.html, {}, PageReading::Scan, &built_tree);
    EXPECT_EQ(built_tree, c.tree);
    GraphBuilder scanned, treed;
    ingest_into(scanned, r);
    // The same page read only through the tree must give the same graph, so the choice of reading
    // never shows in the output.
    ingest_into(treed, extract_page_reading(c.html, {}, PageReading::Tree));
    EXPECT_EQ(testing::dump(std::move(scanned)), testing::dump(std::move(treed)));
    EXPECT_EQ(std::string(outcome(r.extract)), c.outcome);
    // Only the four alternatives that hold records are counted; any other outcome leaves 0.
    size_t objects = 0;
    if (const auto* j = std::get_if<page::JsonLd>(&r.extract)) objects = j->objects.size();
    if (const auto* a = std::get_if<page::Analytics>(&r.extract)) objects = a->jsonld.size();
    if (const auto* n = std::get_if<page::NextData>(&r.extract)) objects = n->products.size();
    if (const auto* m = std::get_if<page::Microdata>(&r.extract)) objects = m->products.size();
    EXPECT_EQ(objects, c.objects);
  }
}

TEST(Pipeline, EmptyPagesGetNoPriceEvidence) {
  // The page shows $100 and $200 but has no product, so it gets an empty price scale. Adding a
  // product with a sku makes the same amounts count.
  EXPECT_FALSE(extract_page("<p>$100 and $200</p>").scale.has_amounts());
  EXPECT_TRUE(extract_page("<p>$100 and $200</p>" + jsonld(R"({"@type":"Product","sku":"S"})")).scale.has_amounts());
}

// Folds the pages through the batch entry point and returns the builder's dump, one line per node
// or edge; an empty list gives no lines.
std::vector<std::string> built(const std::vector<std::string>& pages) {
  GraphBuilder builder;
  ingest_pages_into(builder, pages);
  return testing::dump(std::move(builder));
}

// The canonical address is written as the product's url only when the page yields one product
// node. A Product beside a ProductGroup with no variants still gives one line with the url, while
// two Products give two lines and no url.
TEST(Pipeline, CanonicalReachesOnlyASingleProduct) {
  const std::string canonical = R"(<link rel="canonical" href="https://s/products/x">)";
  const std::vector<std::string> one =
      built({canonical + jsonld(R"([{"@type":"Product","sku":"A"},{"@type":"ProductGroup","hasVariant":[]}])")});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(one[0].find(R"("url":"https://s/products/x")"), std::string::npos) << one[0];
  const std::vector<std::string> two = built({canonical + jsonld(R"({"@type":"Product","sku":"A"})") +
                                              jsonld(R"({"@type":"Product","sku":"B"})")});
  ASSERT_EQ(two.size(), 2u);
  for (const std::string& line : two) EXPECT_EQ(line.find("\"url\""), std::string::npos) << line;
}

TEST(Pipeline, BatchFoldsInPageOrder) {
  // Many pages describing one product: the last page's values win, whatever
  // the order in which the workers finished.
  std::vector<std::string> pages;
  // Page i names v<i> and sets color to "red" on odd pages and "" on even ones; the expected line
  // holds v399 and red, both from page 399. Padding of 0 to 18,000 spaces varies the page sizes,
  // so the workers finish out of page order.
  for (int i = 0; i < 400; ++i) {
    pages.push_back(jsonld(R"({"@type":"Product","sku":"S","name":"v)" + std::to_string(i) + R"(","color":")" +
                           (i % 2 ? "red" : "") + R"("})") +
                    std::string(static_cast<size_t>(i % 7) * 3000, ' '));
  }
  const std::vector<std::string> lines = built(pages);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"(Product S|v399|{"@type":"Product","color":"red","name":"v399","sku":"S"})");
  EXPECT_TRUE(built({}).empty());
}

TEST(Pipeline, PagesPublishedWhileTheExtractionRunsFoldAsAllAtOnce) {
  // Pages of varied sizes, so that the big ones come first in the order.
  std::vector<std::string> pages;
  // Page i gets sku S<i mod 40>, so many pages fold into each node and their order matters. Pages
  // 0, 50, ..., 250 get 60,000 spaces of padding; the rest get at most 3,000.
  for (int i = 0; i < 300; ++i) {
    pages.push_back(jsonld(R"({"@type":"Product","sku":"S)" + std::to_string(i % 40) + R"(","name":"v)" +
                           std::to_string(i) + R"("})") +
                    std::string(i % 50 == 0 ? 60000 : static_cast<size_t>(i % 7) * 500, ' '));
  }
  const std::vector<std::string_view> views(pages.begin(), pages.end());
  std::vector<size_t> sizes;
  for (const std::string& p : pages) sizes.push_back(p.size());
  // extraction_order takes only the sizes. The six largest pages come first, and from order[6] the
  // rest follow in page order, starting with page 1.
  const std::vector<size_t> order = extraction_order(sizes);
  ASSERT_EQ(order.size(), pages.size());
  std::vector<size_t> first(order.begin(), order.begin() + 6);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<size_t>{0, 50, 100, 150, 200, 250}));  // the big pages first
  EXPECT_EQ(order[6], 1u);                                             // then page order

  // The producer keeps at most 20 pages published and not yet released, as
  // a window of page texts would.
  PageFeed feed(views, order);
  // Publishes the counts 1 to 300, pausing at every 16th. Past 20 it retries in 5 ms steps until k
  // - 20 pages are released, so at most 20 stand published and unreleased.
  std::thread producer([&] {
    for (size_t k = 1; k <= order.size(); ++k) {
      if (k % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      while (k > 20 && !feed.wait_released(k - 20, std::chrono::milliseconds(5))) {
      }
      feed.publish(k);
    }
  });
  GraphBuilder streamed;
  // Two worker threads take pages as they are published; the call returns once every page is
  // folded.
  tbb::task_arena(2).execute([&] { ingest_pages_into(streamed, feed); });
  producer.join();
  EXPECT_FALSE(feed.abandoned());
  // A zero timeout only checks that all 300 pages were already released.
  EXPECT_TRUE(feed.wait_released(order.size(), std::chrono::milliseconds(0)));
  // The streamed graph must equal the batch fold of the same pages.
  EXPECT_EQ(testing::dump(std::move(streamed)), built(pages));
}

// The producer publishes 5 of the 50 pages and then abandons the feed. ingest_pages_into must
// return rather than wait for the other 45, and wait(0) then gives no value.
TEST(Pipeline, AnAbandonedFeedEndsTheExtraction) {
  std::vector<std::string> pages(50, jsonld(R"({"@type":"Product","sku":"S"})"));
  const std::vector<std::string_view> views(pages.begin(), pages.end());
  std::vector<size_t> order(pages.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  PageFeed feed(views, order);
  std::thread producer([&] {
    feed.publish(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    feed.abandon();
  });
  GraphBuilder builder;
  tbb::task_arena(2).execute([&] { ingest_pages_into(builder, feed); });  // returns, no fault
  producer.join();
  EXPECT_TRUE(feed.abandoned());
  EXPECT_FALSE(feed.wait(0).has_value());
}

// Every source writes a page's nodes into its recording, which the fold
// replays.
TEST(Pipeline, EachSourceWritesThroughItsRecording) {
  const std::string canonical = R"(<link rel="canonical" href="https://s/products/x">)";
  // One page per source, in order: JSON-LD with offers, rating and reviews; a ProductGroup with a
  // variant; analytics data with variations beside a bare product; an Organization beside a
  // product; microdata; Next.js data; and a script holding a products array.
  const std::vector<std::string> pages = {
      canonical + jsonld(R"({"@type":"Product","name":"A","brand":"B","manufacturer":{"name":"B"},
          "offers":[{"price":"3"},{"price":"4"}],"aggregateRating":{"ratingValue":4},
          "review":[{"author":"Ann","reviewBody":"ok"},{"author":{"name":"Bo"}}]})"),
      jsonld(R"({"@type":"ProductGroup","productGroupID":"G","hasVariant":[{"@type":"Product","sku":"V"}]})"),
      canonical + R"(<div data-ga-product='{"id":"g1","title":"G","variations":"[{\"key\":\"s\",\"price\":2}]"}'></div>)" +
          jsonld(R"({"@type":"Product","name":"C"})"),
      "<p>$5</p>" + jsonld(R"([{"@type":"Organization","name":"O"},{"@type":"Product","name":"D","offers":{"url":"https://s/product/d"}}])"),
      R"(<div itemscope itemtype="https://schema.org/Product"><span itemprop="name">M</span>
         <span itemprop="price" content="4.00"></span></div>)",
      R"(<script id="__NEXT_DATA__" type="application/json">{"props":{"items":[{"id":"n1","name":"N","price":"3.00"}]}}</script>)",
      R"(<p>$10</p><script>var s={"products":[{"id":101,"title":"Tee","variants":[{"id":5,"title":"S","price":"10"},)"
      R"({"id":"a7"}]},{"id":102,"title":"Cap","image":"/c.jpg","price_range":{"min":{"price":7.5}}}]}</script>)",
  };
  GraphBuilder replayed;
  for (const std::string& html : pages) {
    const PageResult r = extract_page(html);
    // Each page must leave writes in its recording, since replaying them is the only way its nodes
    // reach the builder here.
    EXPECT_FALSE(r.writes.empty()) << html;
    ingest_into(replayed, r);
  }
  const std::vector<std::string> lines = testing::dump(std::move(replayed));
  EXPECT_EQ(lines.size(), 36u) << ::testing::PrintToString(lines);  // 22 nodes, 14 edges
}

TEST(Pipeline, HostilePagesFinish) {
  // 200,000 nested elements, deep JSON-LD, NUL bytes and stray bytes: each
  // page still yields what it holds.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += jsonld(R"({"@type":"Product","sku":"D"})");
  std::string nested_json = jsonld(std::string(10000, '[') + std::string(10000, ']'));
  // The length 10 is given because the literal holds a NUL byte; without it the string would end
  // after "<p>".
  std::string binary("<p>\0\xFF\xFE</p>", 10);
  binary += jsonld(R"({"@type":"Product","sku":"N"})");
  // Nesting the byte scan follows, and a page it gives up on at the end.
  std::string images;
  for (int i = 0; i < 200000; ++i) images += "<svg>";
  // The block comes before 200,000 svg elements, whose nesting the scan follows.
  images = jsonld(R"({"@type":"Product","sku":"I"})") + images;
  std::string comments = jsonld(R"({"@type":"Product","sku":"C"})");
  // 200,000 open comments after the block leave the page unfinished, so the scan declines at the
  // end and the block must still come through.
  for (int i = 0; i < 200000; ++i) comments += "<!--";
  const std::vector<std::string> expected{
      R"(Product D||{"@type":"Product","sku":"D"})", R"(Product N||{"@type":"Product","sku":"N"})",
      R"(Product I||{"@type":"Product","sku":"I"})", R"(Product C||{"@type":"Product","sku":"C"})"};
  EXPECT_EQ(built({deep, nested_json, binary, images, comments}), expected);
  // The same pages with every block read from the document tree.
  GraphBuilder treed;
  for (const std::string& page : {deep, nested_json, binary, images, comments})
    ingest_into(treed, extract_page_reading(page, {}, PageReading::Tree));
  EXPECT_EQ(testing::dump(std::move(treed)), expected);
  // Microdata behind hostile markup, read from the scan's tree where it
  // follows the page and from the parser's where it declines (nesting past
  // the cap, formatting elements misnested over and over).
  const std::string microdata = R"(<div itemscope itemtype="https://schema.org/Product">)"
                                R"(<span itemprop="name">M</span><span itemprop="price" content="4.00"></span></div>)";
  std::string paragraphs, spans, misnested;
  // Each <p> closes the one before, so the scan keeps the tree shallow. The 200,000 spans and the
  // misnested <b><p> pairs send the page to the parser.
  for (int i = 0; i < 200000; ++i) paragraphs += "<p>x";
  for (int i = 0; i < 200000; ++i) spans += "<span>";
  for (int i = 0; i < 100000; ++i) misnested += "<b><p>x</b>";
  // Both readings must give the same graph, and that graph must hold a Product node, whichever
  // reader the page took.
  for (const std::string& page : {paragraphs + microdata, microdata + spans, misnested + microdata}) {
    GraphBuilder scanned, parsed;
    ingest_into(scanned, extract_page(page));
    ingest_into(parsed, extract_page_reading(page, {}, PageReading::Tree));
    const std::vector<std::string> nodes = testing::dump(std::move(scanned));
    EXPECT_EQ(nodes, testing::dump(std::move(parsed)));
    EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](const std::string& n) { return n.starts_with("Product"); }));
  }
}

}  // namespace
}  // namespace vyr::extract
