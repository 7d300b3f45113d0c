// Builds every page of the given directories twice, once reading JSON-LD
// from the byte scan and once from the document tree, and compares the two
// graph files byte for byte; on a difference it names the pages whose own
// graphs differ. Prints how many pages the scan served without a tree.
//
//   extract_paths_check DIR...      exit 0: identical; 1: a difference; 2: usage
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/builder.h"
#include "core/store.h"
#include "core/utf8.h"
#include "extract/pipeline.h"

namespace {

using vyr::extract::PageReading;

std::string graph_bytes(vyr::GraphBuilder&& builder) {
  vyr::Result<vyr::Graph> graph = std::move(builder).build();
  if (!graph.ok()) return "build failed: " + graph.error().message();
  vyr::Result<std::string> bytes = vyr::encode(graph.value());
  return bytes.ok() ? std::move(bytes.value()) : "encode failed: " + bytes.error().message();
}

std::string page_graph(const std::string& page, PageReading reading) {
  vyr::GraphBuilder builder;
  vyr::extract::ingest_into(builder, vyr::extract::extract_page(page, {}, reading));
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
    std::vector<std::string> pages;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      pages.push_back(vyr::to_valid_utf8(std::string(std::istreambuf_iterator<char>(in), {})));
    }
    vyr::GraphBuilder scanned, treed;
    size_t without_tree = 0;
    for (const std::string& page : pages) {
      const vyr::extract::PageResult fast = vyr::extract::extract_page(page, {}, PageReading::Scan);
      without_tree += fast.built_tree ? 0 : 1;
      vyr::extract::ingest_into(scanned, fast);
      vyr::extract::ingest_into(treed, vyr::extract::extract_page(page, {}, PageReading::Tree));
    }
    const bool same = graph_bytes(std::move(scanned)) == graph_bytes(std::move(treed));
    std::printf("%s: %zu pages, %zu without a tree (%.1f%%), graphs %s\n", argv[a], pages.size(), without_tree,
                pages.empty() ? 0.0 : 100.0 * static_cast<double>(without_tree) / static_cast<double>(pages.size()),
                same ? "identical" : "DIFFER");
    if (same) continue;
    status = 1;
    for (size_t i = 0; i < pages.size(); ++i) {
      if (page_graph(pages[i], PageReading::Scan) != page_graph(pages[i], PageReading::Tree))
        std::printf("  differs: %s\n", files[i].c_str());
    }
  }
  return status;
}
