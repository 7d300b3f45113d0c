#include "extract/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/error.h"
#include "core/url.h"
#include "extract/dom_attr.h"
#include "extract/html.h"
#include "extract/hypernova.h"
#include "extract/jsonld.h"
#include "extract/microdata.h"
#include "extract/next_data.h"
#include "extract/normalize.h"
#include "extract/page_scan.h"
#include "extract/platform_json.h"
#include "extract/reading_paths.h"
#include "extract/text.h"

namespace vyr::extract {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return find_text(haystack, needle) != std::string_view::npos;
}


// The text between the quote at s[pos] (double or single) and the next same
// quote, or nothing.
std::optional<std::string_view> quoted_at(std::string_view s, size_t pos) {
  if (pos >= s.size() || (s[pos] != '"' && s[pos] != '\'')) return std::nullopt;
  size_t close = s.find(s[pos], pos + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return s.substr(pos + 1, close - pos - 1);
}


size_t count_products(const PageRecords& objects) {
  size_t n = 0;
  for (const json::Value& o : objects) n += has_type(o, "Product") ? 1 : 0;
  return n;
}

// Runs the source stages in their fixed order. `decides(extract)`
// is handed each stage's outcome and says whether it wrote anything: the
// first stage that does decides the page, and a stage whose payload yields
// no node (a basket array without ids, a Product without evidence) leaves
// the page to the stages after it. The document is parsed on first need and
// shared by the stages after it, as are its JSON-LD records: both are pure
// functions of the page text, so sharing gives the per-stage results. A
// stage that borrowed records and did not decide gives them back.
template <class Decides>
void select_source(std::string_view html, const PageMeta& meta, PageReading reading, bool& built_tree,
                   Decides decides) {
  const std::string_view address = meta.address ? std::string_view(*meta.address) : std::string_view();
  const std::string_view base = meta.base ? std::string_view(*meta.base) : std::string_view();
  // The parser's tree, built on first need.
  std::optional<html::Document> doc;
  auto parsed_document = [&]() -> const html::Document& {
    if (!doc) {
      doc.emplace(html::Document::parse(html));
      built_tree = true;
    }
    return *doc;
  };
  // The tree the microdata and meta-tag readers walk: the scan's, when it
  // follows the page's markup, else the parser's. Both hold the same
  // elements, attributes and text for those readers.
  std::optional<html::Document> scanned;
  bool scan_tried = false;
  auto document = [&]() -> const html::Document& {
    if (!scan_tried && reading == PageReading::Scan && !doc) {
      scan_tried = true;
      scanned = scan_document(html);
    }
    return scanned ? *scanned : parsed_document();
  };
  // The blocks come from the scan of the bytes; the tree is built for them
  // only when the scan declines the page.
  std::optional<PageRecords> records;
  auto all_records = [&]() -> PageRecords& {
    if (records) return *records;
    std::optional<PageScan> scan;
    if (reading == PageReading::Scan) scan = scan_page(html);
    records = scan ? jsonld_from_blocks(scan->jsonld_blocks) : jsonld_from_dom(parsed_document());
    if (!base.empty()) resolve_urls(*records, base);
    return *records;
  };
  // Moves the records at `kept` out of `all` into the outcome, and back when
  // the outcome did not decide the page.
  auto borrowing = [&](PageRecords& all, const std::vector<size_t>& kept, auto make) {
    PageRecords taken;
    taken.reserve(kept.size());
    for (size_t i : kept) taken.push_back(std::move(all[i]));
    PageExtract extract = make(std::move(taken));
    if (decides(extract)) return true;
    PageRecords& back = std::visit(
        [](auto& e) -> PageRecords& {
          if constexpr (requires { e.objects; }) {
            return e.objects;
          } else if constexpr (requires { e.jsonld; }) {
            return e.jsonld;
          } else {
            VYR_CHECK(false, "borrowed records come back from a JSON-LD outcome");
            static PageRecords none;
            return none;
          }
        },
        extract);
    for (size_t k = 0; k < kept.size(); ++k) all[kept[k]] = std::move(back[k]);
    return false;
  };

  if (contains(html, "application/ld+json")) {
    PageRecords& all = all_records();
    std::vector<size_t> kept;
    for (size_t i = 0; i < all.size(); ++i) {
      if (is_product_object(all[i])) kept.push_back(i);
    }
    if (!kept.empty() &&
        borrowing(all, kept, [](PageRecords r) -> PageExtract { return page::JsonLd{std::move(r)}; }))
      return;
  }

  if (contains(html, "data-hypernova-key")) {
    if (std::optional<hypernova::Payload> p = hypernova::find_hypernova(html); p && !p->products.empty()) {
      PageExtract extract = page::Hypernova{std::move(p->products), std::move(p->page_url)};
      if (decides(extract)) return;
    }
  }

  if (std::optional<json::Document> products = platform_json::find_products_array(html)) {
    PageExtract extract = page::Platform{std::move(*products)};
    if (decides(extract)) return;
  }

  if (std::vector<json::Value> ga = dom_attr::find_ga_products(html); !ga.empty()) {
    PageRecords& all = all_records();
    std::vector<size_t> kept;
    for (size_t i = 0; i < all.size(); ++i) {
      if (has_type(all[i], "Product")) kept.push_back(i);
    }
    auto make = [&](PageRecords r) -> PageExtract { return page::Analytics{std::move(ga), std::move(r)}; };
    if (borrowing(all, kept, make)) return;
  }

  if (std::optional<json::Value> next = next_data::find_next_data(html)) {
    std::vector<json::Value> products;
    next_data::walk(*next, products);
    if (!products.empty()) {
      PageExtract extract = page::NextData{std::move(products)};
      if (decides(extract)) return;
    }
  }

  // Microdata products are named by an itemprop attribute, whose name the
  // parser takes from the text as it stands (lowercased): without one in the
  // text, the walk over the document would find nothing.
  if (contains_word_nocase(html, "itemprop")) {
    std::vector<MicrodataProduct> products = microdata::extract_from_dom(document(), address, base);
    if (!products.empty()) {
      PageExtract extract = page::Microdata{std::move(products)};
      if (decides(extract)) return;
    }
  }

  if (PageRecords& all = all_records(); !all.empty()) {
    PageExtract extract = page::JsonLd{std::move(all)};
    if (decides(extract)) return;
  }

  // The meta tags' price and title, the last resort: read only when no
  // structured source gave a product, so they never stand in for one.
  if (contains(html, "price:amount") || contains(html, "og:price")) {
    if (std::optional<MicrodataProduct> p = microdata::product_from_meta(document(), address, base)) {
      PageExtract extract = page::Microdata{{std::move(*p)}};
      decides(extract);
    }
  }
}

// Records one page's fold through its source's ingesters, for a replay on
// the folding thread.
void fold_page(RecordedWrites& sink, const PageResult& page) {
  const PriceScale& scale = page.scale;
  std::optional<std::string_view> canonical;
  if (page.meta.address) canonical = *page.meta.address;
  std::optional<std::string_view> base;
  if (page.meta.base) base = *page.meta.base;
  if (const auto* p = std::get_if<page::Platform>(&page.extract)) {
    platform_json::ingest_products(sink, p->products, scale, base);
  } else if (const auto* a = std::get_if<page::Analytics>(&page.extract)) {
    for (const json::Value& product : a->ga_products) dom_attr::ingest_ga_product(sink, product, scale);
    // The canonical URL can only stand for a product's own URL when the page
    // describes a single product.
    const std::optional<std::string_view> single = a->jsonld.size() == 1 ? canonical : std::nullopt;
    for (const json::Value& object : a->jsonld) ingest_object(sink, object, scale, single, std::nullopt);
  } else if (const auto* n = std::get_if<page::NextData>(&page.extract)) {
    for (const json::Value& product : n->products) next_data::ingest_next_product(sink, product, scale);
  } else if (const auto* m = std::get_if<page::Microdata>(&page.extract)) {
    microdata::ingest_microdata(sink, m->products, scale);
  } else if (const auto* j = std::get_if<page::JsonLd>(&page.extract)) {
    const std::optional<std::string_view> single = count_products(j->objects) == 1 ? canonical : std::nullopt;
    for (const json::Value& object : j->objects) ingest_object(sink, object, scale, single, std::nullopt);
  } else if (const auto* h = std::get_if<page::Hypernova>(&page.extract)) {
    const std::string page_url = h->page_url.empty() ? std::string() : absolutize_url(h->page_url, base);
    hypernova::ingest_hypernova(sink, h->products, scale, page_url, base);
  }
}

}  // namespace

std::optional<std::string> page_canonical_url(std::string_view html) {
  std::string_view rest = html;
  for (;;) {
    size_t at = find_text(rest, R"(rel="canonical")");
    if (at == std::string_view::npos) at = find_text(rest, "rel='canonical'");
    if (at == std::string_view::npos) return std::nullopt;
    size_t open = rest.rfind('<', at);
    size_t begin = open == std::string_view::npos ? 0 : open;
    size_t close = rest.find('>', at);
    std::string_view tag = rest.substr(begin, close == std::string_view::npos ? std::string_view::npos : close - begin);
    if (size_t href = tag.find("href="); href != std::string_view::npos) {
      if (std::optional<std::string_view> value = quoted_at(tag, href + 5)) {
        std::string_view url = trim_unicode_space(*value);
        if (url.size() > 3 && url.starts_with("http")) return std::string(url);
      }
    }
    if (close == std::string_view::npos) return std::nullopt;
    rest = rest.substr(close);
  }
}

namespace {

// The page's og:url value as written (raw scan).
std::optional<std::string_view> page_og_url(std::string_view html) {
  size_t og = find_text(html, "og:url");
  if (og == std::string_view::npos) return std::nullopt;
  size_t content = find_text(html, "content=", og);
  if (content == std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> value = quoted_at(html, content + 8);
  if (!value) return std::nullopt;
  return trim_unicode_space(*value);
}

}  // namespace

std::optional<std::string> page_origin(std::string_view html) {
  std::optional<std::string_view> og = page_og_url(html);
  if (!og) return std::nullopt;
  return url_origin(*og);
}

namespace {

// The value of the page's first <base href="..."> (raw scan, "<base" before
// "<BASE"; the first base element with an href is the one browsers use).
std::optional<std::string_view> page_base_href(std::string_view html) {
  for (std::string_view open : {"<base", "<BASE"}) {
    for (size_t at = 0; (at = find_text(html, open, at)) != std::string_view::npos; at += open.size()) {
      const size_t after = at + open.size();
      if (after >= html.size()) break;
      if (const char c = html[after]; c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '/') continue;
      const size_t close = html.find('>', after);
      const std::string_view tag =
          html.substr(after, close == std::string_view::npos ? std::string_view::npos : close - after);
      const size_t href = find_text(tag, "href=");
      if (href == std::string_view::npos) continue;
      if (std::optional<std::string_view> quoted = quoted_at(tag, href + 5)) return trim_unicode_space(*quoted);
      const std::string_view rest = tag.substr(href + 5);
      const std::string_view value = rest.substr(0, rest.find_first_of(" \t\n\r"));
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}


// `link` as an absolute http(s) address: as it stands, or resolved against
// `against` when that is one; nothing otherwise.
std::optional<std::string> absolute_address(std::string_view link, std::string_view against) {
  if (url_site(link)) return std::string(link);
  if (against.empty()) return std::nullopt;
  std::optional<std::string> resolved = resolve_url(against, link);
  if (resolved && url_site(*resolved)) return resolved;
  return std::nullopt;
}

}  // namespace

PageMeta page_meta(std::string_view html, std::string_view crawl_url) {
  PageMeta meta;
  if (std::optional<std::string> canonical = page_canonical_url(html)) meta.address = std::move(canonical);
  if (!meta.address)
    if (std::optional<std::string_view> og = page_og_url(html)) meta.address = absolute_address(*og, crawl_url);
  if (!meta.address && !crawl_url.empty()) meta.address = std::string(crawl_url);
  if (std::optional<std::string_view> href = page_base_href(html)) {
    const std::string_view document_url = !crawl_url.empty() ? crawl_url : std::string_view(meta.address.value_or(""));
    meta.base = absolute_address(*href, document_url);
  }
  if (!meta.base) meta.base = meta.address;
  if (meta.address) meta.site = url_site(*meta.address);
  return meta;
}

PageResult extract_page(std::string_view html, std::string_view url) {
  return extract_page_reading(html, url, PageReading::Scan, nullptr);
}

PageResult extract_page_reading(std::string_view html, std::string_view url, PageReading reading, bool* built_tree) {
  PageResult result;
  bool tree = false;
  // An address the crawler knows is only trusted when it is one: absolute.
  const std::string_view crawl_url = url.starts_with("http://") || url.starts_with("https://") ? url : std::string_view();
  result.meta = page_meta(html, crawl_url);
  // Ingestion depends only on this page, so it runs here, on the extraction
  // thread, and the fold replays it. It also tells whether a stage decides.
  std::optional<PriceScale> scale;
  select_source(html, result.meta, reading, tree, [&](PageExtract& extract) {
    if (!scale) scale = PriceScale::from_html(html);
    PageResult candidate{std::move(extract), *scale, result.meta, {}};
    RecordedWrites writes = RecordedWrites::reusing_storage();
    writes.set_site(result.meta.site);
    fold_page(writes, candidate);
    if (writes.empty()) {
      writes.recycle();
      extract = std::move(candidate.extract);
      return false;
    }
    result = std::move(candidate);
    result.writes = std::move(writes);
    return true;
  });
  if (built_tree != nullptr) *built_tree = tree;
  return result;
}

void ingest_into(GraphBuilder& builder, const PageResult& page) { page.writes.replay(builder); }

std::vector<size_t> extraction_order(std::span<const size_t> sizes) {
  const size_t n = sizes.size();
  size_t total = 0;
  for (const size_t size : sizes) total += size;
  const size_t big = n == 0 ? 0 : 2 * (total / n) + 1;
  std::vector<size_t> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (sizes[i] >= big) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  for (size_t i = 0; i < n; ++i)
    if (sizes[i] < big) order.push_back(i);
  return order;
}

PageFeed::PageFeed(std::span<const std::string_view> pages, std::vector<size_t> order,
                   std::span<const std::string> urls)
    : pages_(pages), urls_(urls), order_(std::move(order)), released_(new std::atomic<bool>[order_.size()]{}) {
  VYR_CHECK(order_.size() == pages_.size(), "page feed: the order must name every page");
  VYR_CHECK(urls_.empty() || urls_.size() == pages_.size(), "page feed: one address per page, or none");
}

PageFeed PageFeed::all_ready(std::span<const std::string_view> pages) {
  std::vector<size_t> sizes(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) sizes[i] = pages[i].size();
  PageFeed feed(pages, extraction_order(sizes));
  feed.publish(pages.size());
  return feed;
}

PageFeed::PageFeed(PageFeed&& other) noexcept
    : pages_(other.pages_),
      urls_(other.urls_),
      order_(std::move(other.order_)),
      state_(other.state_.load()),
      released_(std::move(other.released_)),
      released_prefix_(other.released_prefix_) {}

void PageFeed::publish(size_t count) {
  state_.store(count, std::memory_order_release);
  state_.notify_all();
}

void PageFeed::abandon() {
  state_.store(ABANDONED, std::memory_order_release);
  state_.notify_all();
}

void PageFeed::release(size_t k) const {
  released_[k].store(true);
  // Sequentially consistent, as is the producer's announcement and re-check
  // below: either it sees this release, or this sees it waiting.
  if (awaited_.load() == k) {
    std::lock_guard lock(wake_mutex_);
    wake_.notify_one();
  }
}

bool PageFeed::wait_released(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (released_prefix_ < count && released_[released_prefix_].load(std::memory_order_acquire))
      ++released_prefix_;
    if (released_prefix_ >= count) return true;
    // Woken by the last page's release, not each one's: pages mostly end
    // in order, and those before it that are still out end soon after.
    const size_t awaited = released_[count - 1].load() ? released_prefix_ : count - 1;
    std::unique_lock lock(wake_mutex_);
    awaited_.store(awaited);
    const bool timed_out = !released_[awaited].load() &&
                           wake_.wait_until(lock, deadline) == std::cv_status::timeout;
    awaited_.store(NOBODY);
    if (timed_out) {
      while (released_prefix_ < count && released_[released_prefix_].load(std::memory_order_acquire))
        ++released_prefix_;
      return released_prefix_ >= count;
    }
  }
}

std::optional<size_t> PageFeed::wait(size_t k) const {
  for (;;) {
    const size_t state = state_.load(std::memory_order_acquire);
    if (state == ABANDONED) return std::nullopt;
    if (k < state) return order_[k];
    state_.wait(state, std::memory_order_acquire);
  }
}

void ingest_pages_into(GraphBuilder& builder, const std::vector<std::string>& pages) {
  const std::vector<std::string_view> views(pages.begin(), pages.end());
  ingest_pages_into(builder, std::span<const std::string_view>(views));
}

void ingest_pages_into(GraphBuilder& builder, std::span<const std::string_view> pages) {
  PageFeed feed = PageFeed::all_ready(pages);
  ingest_pages_into(builder, feed);
}

void ingest_pages_into(GraphBuilder& builder, const PageFeed& feed) {
  const size_t n = feed.size();
  // Only each page's recorded fold is kept: the extracted values it was made
  // from are freed on the worker that made them, not on the folding thread.
  std::vector<RecordedWrites> results(n);
  std::vector<std::atomic<bool>> ready(n);

  // The builder is touched only on the calling thread. It folds, in page
  // order, every page whose extraction has finished, each time it has
  // finished one of its own, and the rest once all are done; so the fold
  // mostly overlaps the other workers' extraction instead of following it.
  const std::thread::id caller = std::this_thread::get_id();
  size_t folded = 0;
  auto fold_ready = [&] {
    for (; folded < n && ready[folded].load(std::memory_order_acquire); ++folded) {
      results[folded].replay(builder);
      results[folded].recycle();  // each page's data goes once it is folded
    }
  };
  std::atomic<size_t> next{0};
  std::atomic<size_t> writes{0};
  const size_t workers = std::max<size_t>(1, std::min<size_t>(n, tbb::this_task_arena::max_concurrency()));
  // Each page is written at its own index, so folding follows page order
  // whatever the order in which workers finished. An exception in a worker
  // (a Fault) ends the others' loops and is rethrown here.
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, workers, 1),
      [&](const tbb::blocked_range<size_t>&) {
        const bool folds = std::this_thread::get_id() == caller;
        for (size_t k = next.fetch_add(1); k < n; k = next.fetch_add(1)) {
          // Released however the page ends: extracted, given up or faulted.
          struct Release {
            const PageFeed& feed;
            size_t k;
            ~Release() { feed.release(k); }
          } release{feed, k};
          if (tbb::is_current_task_group_canceling()) return;
          const std::optional<size_t> i = feed.wait(k);
          if (!i) return;  // abandoned: the pages will not come
          PageResult page = extract_page(feed.page(*i), feed.url(*i));
          results[*i] = std::move(page.writes);
          ready[*i].store(true, std::memory_order_release);
          writes.fetch_add(1, std::memory_order_relaxed);
          if (folds) fold_ready();
        }
      },
      tbb::simple_partitioner());
  if (feed.abandoned()) return;
  if (const size_t done = writes.load(); done != n) {
    const std::string message = "expected " + std::to_string(n) + " total writes, but got " + std::to_string(done);
    raise_fault(message.c_str());
  }
  fold_ready();
}

}  // namespace vyr::extract
