// Builds every page of the given directories twice, once reading JSON-LD
// from the byte scan and once from the document tree, and compares the graph
// files byte for byte: each page's own and the whole directory's. Names the
// pages that differ, and prints how many pages needed no tree.
//
//   extract_paths_check DIR...      exit 0: identical; 1: a difference; 2: usage
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include "core/builder.h"
#include "core/store.h"
#include "core/utf8.h"
#include "extract/html.h"
#include "extract/page_scan.h"
#include "extract/pipeline.h"
#include "extract/reading_paths.h"

namespace {

using vyr::extract::PageReading;

std::string graph_bytes(vyr::GraphBuilder&& builder) {
  vyr::Result<vyr::Graph> graph = std::move(builder).build();
  if (!graph.ok()) return "build failed: " + graph.error().message();
  vyr::Result<std::string> bytes = vyr::encode(graph.value());
  return bytes.ok() ? std::move(bytes.value()) : "encode failed: " + bytes.error().message();
}

// One page's own graph file: a page whose graph differs is caught even when
// other pages of the batch write the same nodes.
std::string page_graph(const vyr::extract::PageResult& page) {
  vyr::GraphBuilder builder;
  vyr::extract::ingest_into(builder, page);
  return graph_bytes(std::move(builder));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: extract_paths_check DIR...\n");
    return 2;
  }
  int status = 0;
  for (int a = 1; a < argc; ++a) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[a])) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".html" || ext == ".htm") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    auto read_page = [&](size_t i) {
      std::ifstream in(files[i], std::ios::binary);
      return vyr::to_valid_utf8(std::string(std::istreambuf_iterator<char>(in), {}));
    };
    // Pages are read and extracted on every core, as in a batch build, a
    // chunk at a time, and fold in order.
    constexpr size_t CHUNK = 256;
    vyr::GraphBuilder scanned, treed;
    size_t without_tree = 0;
    std::atomic<size_t> trees_scanned = 0;
    std::vector<std::filesystem::path> different;
    for (size_t first = 0; first < files.size(); first += CHUNK) {
      const size_t count = std::min(CHUNK, files.size() - first);
      std::vector<vyr::extract::PageResult> fast(count), slow(count);
      std::vector<char> differs(count, 0), built_tree(count, 0);
      tbb::parallel_for(size_t{0}, count, [&](size_t k) {
        const std::string page = read_page(first + k);
        bool built = false;
        fast[k] = vyr::extract::extract_page_reading(page, {}, PageReading::Scan, &built);
        built_tree[k] = built;
        slow[k] = vyr::extract::extract_page_reading(page, {}, PageReading::Tree);
        differs[k] = page_graph(fast[k]) != page_graph(slow[k]);
        // The scan's tree must be the parser's, whichever source decides.
        if (const std::optional<vyr::extract::html::Document> scanned = vyr::extract::scan_document(page)) {
          ++trees_scanned;
          if (vyr::extract::html::outline(*scanned) !=
              vyr::extract::html::outline(vyr::extract::html::Document::parse(page)))
            differs[k] = 1;
        }
      });
      for (size_t k = 0; k < count; ++k) {
        without_tree += built_tree[k] ? 0 : 1;
        if (differs[k]) different.push_back(files[first + k]);
        vyr::extract::ingest_into(scanned, fast[k]);
        vyr::extract::ingest_into(treed, slow[k]);
      }
    }
    const bool same = different.empty() && graph_bytes(std::move(scanned)) == graph_bytes(std::move(treed));
    std::printf("%s: %zu pages, %zu without a tree (%.1f%%), %zu trees scanned, graphs %s\n", argv[a], files.size(),
                without_tree,
                files.empty() ? 0.0 : 100.0 * static_cast<double>(without_tree) / static_cast<double>(files.size()),
                trees_scanned.load(), same ? "identical" : "DIFFER");
    for (const auto& f : different) std::printf("  differs: %s\n", f.c_str());
    if (!same) status = 1;
  }
  return status;
}
