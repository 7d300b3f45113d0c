/*
 * Builds and merges graph files with no Python involved: each job fills a GraphBuilder from pages
 * in a feed, from the HTML files of a folder, or from a loaded graph plus pages, and then hands it
 * to finish. finish builds the pooled graph, checks for cancellation and saves the result to
 * out_path, returning the number of bytes written. A feed found abandoned after ingestion makes
 * the job return an error before anything is written.
 */
#include "python/jobs.h"

#include <cstdio>

#include "core/builder.h"
#include "core/fs.h"
#include "core/mapped_file.h"
#include "core/store.h"
#include "extract/file_build.h"
#include "extract/pipeline.h"

namespace vyr::jobs {
namespace {

Result<uint64_t> finish(GraphBuilder&& builder, const std::string& out_path, const CancelToken* cancel) {
  Result<PooledGraph> graph = std::move(builder).build_pooled();
  if (!graph.ok()) return graph.error();
  // Cancellation is checked only once the build is done: a cancel during the build still pays for
  // it, but never reaches the save.
  if (cancel && cancel->requested()) return cancelled();
  // Parent folders are created only when a save is about to follow.
  if (Status s = create_parent_dirs(out_path); !s.ok()) return s.error();
  return save(graph->graph, graph->pool, out_path);
}

}  // namespace

Result<uint64_t> build_graph(const extract::PageFeed& pages, const std::string& out_path,
                             const CancelToken* cancel) {
  GraphBuilder builder;
  extract::ingest_pages_into(builder, pages);
  // The feed is checked after ingestion: an abandoned feed may have delivered only some of the
  // pages.
  if (pages.abandoned()) return Error("the pages did not arrive");
  return finish(std::move(builder), out_path, cancel);
}

Result<std::pair<uint64_t, uint64_t>> build_graph_from_dir(const std::string& html_dir, const std::string& out_path,
                                                           const CancelToken* cancel) {
  Result<std::vector<std::string>> paths = list_html_files(html_dir);
  // A folder that cannot be listed fails before anything is built.
  if (!paths.ok()) return paths.error();
  extract::FileBuildOptions options;
  options.cancel = cancel;
  options.on_skip = [](const extract::SkippedFile& skip) {
    // Unreadable files are reported with their reason; any other skip prints the fixed panic line.
    if (skip.why == extract::SkippedFile::Why::Unreadable) {
      std::fprintf(stderr, "vyr: skip %s: %s\n", quoted_path(skip.path).c_str(), skip.reason.c_str());
    } else {
      std::fprintf(stderr, "vyr: extract panicked on %s; skipping\n", quoted_path(skip.path).c_str());
    }
  };
  GraphBuilder builder;
  if (Result<extract::FileBuildReport> r = extract::fold_files(builder, *paths, options); !r.ok()) return r.error();
  Result<uint64_t> bytes = finish(std::move(builder), out_path, cancel);
  if (!bytes.ok()) return bytes.error();
  // The first number counts every listed file, skipped ones included.
  return std::pair<uint64_t, uint64_t>(paths->size(), *bytes);
}

Result<uint64_t> merge_graph(const std::string& existing_path, const extract::PageFeed& pages,
                             const std::vector<std::string>& removed_urls, const std::string& out_path,
                             const CancelToken* cancel) {
  GraphBuilder builder;
  // A missing path, or one that is not a regular file, leaves the builder empty, so the merge
  // becomes a fresh build.
  if (is_regular_file(existing_path)) {
    // The whole file is copied in, so out_path may name the same file.
    Result<Graph> existing = load_owned(existing_path);
    if (!existing.ok()) return existing.error();
    builder = GraphBuilder::from_graph(*existing);
  }
  extract::ingest_pages_into(builder, pages);
  if (pages.abandoned()) return Error("the pages did not arrive");
  // Removals run after ingestion, so a URL both re-crawled and removed ends up removed; URLs that
  // match no node are passed over without an error.
  for (const std::string& url : removed_urls) (void)builder.remove_node_by_url(url);
  return finish(std::move(builder), out_path, cancel);
}

}  // namespace vyr::jobs
