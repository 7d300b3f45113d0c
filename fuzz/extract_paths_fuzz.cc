// Any bytes as a page, read both ways: the JSON-LD blocks the byte scan
// accepts must be the texts the document tree holds, and the page's graph
// must be the same byte for byte whether its blocks came from the scan or
// from the tree. Any difference aborts. The counts of inputs that took each
// path are printed at exit and at every power of two.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/builder.h"
#include "core/store.h"
#include "core/utf8.h"
#include "extract/html.h"
#include "extract/page_scan.h"
#include "extract/pipeline.h"
#include "extract/reading_paths.h"

namespace {

using vyr::extract::PageReading;

struct PathCounts {
  size_t inputs = 0;
  size_t scanned = 0;         // the scan accepted the page
  size_t scanned_no_tree = 0;  // ... and extract_page built no tree
  size_t declined = 0;        // the scan declined: the tree path
  size_t trees = 0;           // the scan built the document tree
  void print() const {
    std::fprintf(stderr, "extract_paths: %zu inputs, %zu scanned (%zu without a tree), %zu declined, %zu trees scanned\n",
                 inputs, scanned, scanned_no_tree, declined, trees);
  }
  ~PathCounts() { print(); }
};
PathCounts counts;

std::vector<std::string> tree_blocks(std::string_view page) {
  static const vyr::extract::html::Selector JSONLD_SEL(R"(script[type="application/ld+json"])");
  const vyr::extract::html::Document doc = vyr::extract::html::Document::parse(page);
  std::vector<std::string> out;
  for (vyr::extract::html::Node n : doc.select(JSONLD_SEL)) out.push_back(n.text());
  return out;
}

std::string graph_of(const vyr::extract::PageResult& page) {
  vyr::GraphBuilder builder;
  vyr::extract::ingest_into(builder, page);
  vyr::Result<vyr::Graph> graph = std::move(builder).build();
  if (!graph.ok()) return "build: " + graph.error().message();
  vyr::Result<std::string> bytes = vyr::encode(graph.value());
  return bytes.ok() ? std::move(bytes.value()) : "encode: " + bytes.error().message();
}

[[noreturn]] void differ(const char* what) {
  counts.print();
  std::fprintf(stderr, "extract_paths: the paths differ: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  ++counts.inputs;

  // The scan's contract, on the bytes as they come (NUL, invalid UTF-8).
  const std::optional<vyr::extract::PageScan> scan = vyr::extract::scan_page(raw);
  if (scan && scan->jsonld_blocks != tree_blocks(raw)) differ("block texts");
  if (const std::optional<vyr::extract::html::Document> scanned = vyr::extract::scan_document(raw)) {
    ++counts.trees;
    if (vyr::extract::html::outline(*scanned) != vyr::extract::html::outline(vyr::extract::html::Document::parse(raw)))
      differ("trees");
  }

  // The whole page both ways, decoded as the directory build decodes files.
  const std::string text = vyr::to_valid_utf8(raw);
  bool built_tree = false;
  const vyr::extract::PageResult fast = vyr::extract::extract_page_reading(text, {}, PageReading::Scan, &built_tree);
  const vyr::extract::PageResult slow = vyr::extract::extract_page_reading(text, {}, PageReading::Tree);
  if (graph_of(fast) != graph_of(slow)) differ("graphs");

  if (vyr::extract::scan_page(text)) {
    ++counts.scanned;
    if (!built_tree) ++counts.scanned_no_tree;
  } else {
    ++counts.declined;
  }
  if ((counts.inputs & (counts.inputs - 1)) == 0) counts.print();
  return 0;
}
