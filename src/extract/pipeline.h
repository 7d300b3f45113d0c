// Pages in, builder calls out. Each page is classified by the one structured
// source it is read from (tried in a fixed order), extracted into a result
// that owns all its data, and folded into a GraphBuilder; batches extract in
// parallel and fold in page order (the jobs layer above builds from files).
//
// How a page becomes nodes, in the order its data passes the files:
//   pipeline.cc       extract_page: tries the sources in order (select_source)
//   page_scan.cc      the tokenizer over the bytes: JSON-LD blocks, and tokens for
//   html_tree_builder.cc, html_tree_modes.cc   the scan's tree (html_tree.h), or
//   html.cc           the parser's tree where the scan declines; html::Node walks either
//   jsonld, hypernova, platform_json, dom_attr, next_data, microdata (.cc)
//                     the readers: a source's records become node writes
//   price.cc          the page's price scale and each price's verdict (decimal,
//                     price_text, currency); normalize.cc, text.cc for texts and URLs
//   records.cc        RecordedWrites: the one sink every reader writes to
//   pipeline.cc       ingest_pages_into: replays each page's writes in page order
//   core/builder.cc   GraphBuilder: merges the upserts into the graph
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/builder.h"
#include "core/json.h"
#include "extract/price.h"
#include "extract/records.h"

namespace vyr::extract {

// What one page yielded: exactly one source per page. The alternatives are
// declared in the order of the source-selection stages' outcomes.
namespace page {
struct Platform {
  json::Document products;  // a non-empty array
};
struct Analytics {
  std::vector<json::Value> ga_products;
  std::vector<json::Value> jsonld;  // the page's JSON-LD Product objects, folded after
};
struct NextData {
  std::vector<json::Value> products;
};
struct Microdata {
  std::vector<MicrodataProduct> products;
};
struct JsonLd {
  PageRecords objects;
};
struct Hypernova {
  std::vector<json::Value> products;
  std::string page_url;
};
struct Empty {};
}  // namespace page

using PageExtract =
    std::variant<page::Platform, page::Analytics, page::NextData, page::Microdata, page::JsonLd, page::Hypernova, page::Empty>;

// Where a page is, worked out once per page and used by every reader.
struct PageMeta {
  // The page's own absolute address: its canonical link, else its og:url,
  // else the address the crawler fetched it from. A product that states no
  // url of its own, on a page of one product, takes it.
  std::optional<std::string> address;
  // What the page's relative links resolve against: its <base href>
  // (resolved against the crawler's address, else the page's own), else
  // the page's address.
  std::optional<std::string> base;
  // The shop the address belongs to (url_site): the products' ids are
  // qualified by it (RecordedWrites::set_site).
  std::optional<std::string> site;
};

// One page's result. Owns everything: it borrows nothing from the page text
// or the parsed document, so it outlives both.
struct PageResult {
  PageExtract extract = page::Empty{};
  PriceScale scale = PriceScale::empty();
  PageMeta meta;
  // The fold of this page: every ingester writes only here, on the page's
  // extraction thread, and ingest_into replays it into the builder.
  RecordedWrites writes;
};

// The first absolute (http...) href among the page's rel="canonical" tags,
// double-quoted forms first, then single-quoted ones.
std::optional<std::string> page_canonical_url(std::string_view html);

// The origin of the page's og:url meta value (raw text scan, no parse).
std::optional<std::string> page_origin(std::string_view html);

// The page's addresses (raw text scans, no parse). `crawl_url` is the
// crawler's address for the page, or empty.
PageMeta page_meta(std::string_view html, std::string_view crawl_url);

// Classifies and extracts one page. A pure function of the text: safe on any
// number of threads at once. The page is parsed into a document at most once.
// `url` is the address the crawler fetched the page from, when it knows it
// ("http://..." or "https://..."; anything else is ignored): it stands for
// the page's canonical link and og:url where the page states neither, and
// is what a relative <base href> resolves against (see PageMeta).
PageResult extract_page(std::string_view html, std::string_view url = {});

// Replays one page's recorded fold into `builder`.
void ingest_into(GraphBuilder& builder, const PageResult& page);

// Extracts every page in parallel and folds the results into `builder` on
// the calling thread in page order, so results never depend on thread timing.
// The fold keeps pace with the extraction (the calling thread folds every
// finished page between pages of its own) and ends after it. A Fault raised
// while extracting any page propagates to the caller.
void ingest_pages_into(GraphBuilder& builder, std::span<const std::string_view> pages);
void ingest_pages_into(GraphBuilder& builder, const std::vector<std::string>& pages);

// The order in which a batch's pages are extracted, given their sizes: page
// order, except that pages over twice the average size go first (largest
// first), since one of them picked up last would leave the other workers
// idle at the end. Page order otherwise lets the fold follow close behind.
std::vector<size_t> extraction_order(std::span<const size_t> sizes);

// A batch's pages handed over while the extraction already runs: a producer
// on another thread fills in the pages in the feed's order and publishes
// them, and the extraction waits only for pages not yet published. The
// extraction releases each page once it is done with its text, so that the
// producer can write later pages over it and hold only a window of texts.
class PageFeed {
 public:
  // `pages` is read at order[k] once the k-th page is published; it and its
  // texts must outlive the feed's use. `order` names every page once.
  // `urls`, empty or one per page ("" for none), are the pages' crawl
  // addresses, read like `pages`.
  PageFeed(std::span<const std::string_view> pages, std::vector<size_t> order,
           std::span<const std::string> urls = {});
  // Every page ready from the start, in extraction_order.
  static PageFeed all_ready(std::span<const std::string_view> pages);
  PageFeed(PageFeed&& other) noexcept;  // only before any thread uses either

  size_t size() const { return pages_.size(); }
  // Producer: the first `count` pages of the order are ready.
  void publish(size_t count);
  // Producer: no more pages will come. The extraction stops, and what it
  // folded is incomplete: the caller must drop it.
  void abandon();
  bool abandoned() const { return state_.load(std::memory_order_acquire) == ABANDONED; }

  // The index of the k-th page of the order once it is ready; nothing once
  // the feed is abandoned.
  std::optional<size_t> wait(size_t k) const;
  std::string_view page(size_t i) const { return pages_[i]; }
  std::string_view url(size_t i) const { return urls_.empty() ? std::string_view() : std::string_view(urls_[i]); }
  // Consumer: done with the k-th page of the order, extracted or given up;
  // its text is not read again. Every k taken must be released, on every
  // path, or the producer waits for it.
  void release(size_t k) const;

  // Producer: whether the first `count` pages of the order are all released,
  // waiting up to `timeout` for it.
  bool wait_released(size_t count, std::chrono::milliseconds timeout);

 private:
  static constexpr size_t ABANDONED = SIZE_MAX;
  static constexpr size_t NOBODY = SIZE_MAX;
  std::span<const std::string_view> pages_;
  std::span<const std::string> urls_;
  std::vector<size_t> order_;
  std::atomic<size_t> state_{0};  // the number of pages published, or ABANDONED
  std::unique_ptr<std::atomic<bool>[]> released_;  // by position in the order
  size_t released_prefix_ = 0;                      // producer's: pages before it all released
  // The position the producer waits to see released; its release wakes it.
  mutable std::atomic<size_t> awaited_{NOBODY};
  mutable std::mutex wake_mutex_;
  mutable std::condition_variable wake_;
};

// ingest_pages_into over pages published while it runs; returns early, with
// the builder incomplete, when the feed is abandoned.
void ingest_pages_into(GraphBuilder& builder, const PageFeed& feed);

}  // namespace vyr::extract
