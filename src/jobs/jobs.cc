#include "jobs/jobs.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "core/builder.h"
#include "core/fs.h"
#include "core/mapped_file.h"
#include "core/store.h"
#include "core/url.h"
#include "extract/records.h"
#include "jobs/messages.h"

namespace vyr::jobs {
namespace {

struct Finished {
  uint64_t bytes = 0;
  size_t products = 0;
  size_t offers = 0;
};

// How a save's failure is worded: the module's functions keep the save's
// own messages, the jobs on files name the output and the step.
enum class SaveWording { Plain, Named };

// The one way every job ends: build, a last look at the token (once the
// save starts it runs to the rename), then the save.
Result<Finished> finish_build(GraphBuilder&& builder, const std::string& out_path, const CancelToken* cancel,
                              SaveWording wording, bool create_parents = true) {
  const bool named = wording == SaveWording::Named;
  Result<PooledGraph> graph = std::move(builder).build_pooled();
  if (!graph.ok()) return graph.error();
  if (cancel && cancel->requested()) return cancelled();
  Finished f;
  for (const Node& n : graph->graph.nodes) {
    f.products += n.kind == NodeKind::Product;
    f.offers += n.kind == NodeKind::Offer;
  }
  if (create_parents)
    if (Status s = create_parent_dirs(out_path); !s.ok())
      return named ? s.error().context("cannot create the folder of " + quoted_path(out_path)) : s.error();
  Result<uint64_t> bytes = save(graph->graph, graph->pool, out_path);
  if (!bytes.ok()) return named ? bytes.error().context("cannot write " + quoted_path(out_path)) : bytes.error();
  f.bytes = *bytes;
  return f;
}

// A builder holding the graph at `path`, or an empty one when there is no
// file there. The whole file is copied in, so the output may name it.
Result<GraphBuilder> load_builder(const std::string& path) {
  if (!is_regular_file(path)) return GraphBuilder();
  Result<Graph> existing = load_owned(path);
  if (!existing.ok()) return existing.error();
  return GraphBuilder::from_graph(*existing);
}

// A file built before products were told apart by shop holds their ids
// without the shop (extract/records.h): the same product read again from a
// page with an address would land beside its old node instead of on it,
// and which shop each old node came from is not in the file (its page's
// address is not stored), so it cannot be re-keyed. Such a merge is refused
// once it shows: a new node of a shop whose id, without the shop, names an
// old node of its kind, in a file that holds no shop-qualified id at all.
// `old_nodes` is the number of nodes the file gave the builder.
Status check_shop_ids(const GraphBuilder& builder, size_t old_nodes, const std::string& graph_path) {
  if (old_nodes == 0) return {};
  std::optional<std::string_view> clash;
  for (size_t i = old_nodes; i < builder.node_count() && !clash; ++i) {
    const Node& node = builder.node(static_cast<uint32_t>(i));
    if (!extract::is_shop_kind(node.kind)) continue;
    const std::string_view id = builder.text(node.id);
    const size_t mark = id.find(extract::SITE_MARK);
    if (mark == std::string_view::npos) continue;
    const std::optional<uint32_t> old = builder.find(id.substr(mark + 1));
    if (old && *old < old_nodes && builder.node(*old).kind == node.kind) clash = id;
  }
  if (!clash) return {};
  for (size_t i = 0; i < old_nodes; ++i)
    if (builder.text(builder.node(static_cast<uint32_t>(i)).id).find(extract::SITE_MARK) != std::string_view::npos)
      return {};
  const size_t mark = clash->find(extract::SITE_MARK);
  return Error(quoted_path(graph_path) + " was built by an earlier vyr, whose product ids leave out the shop: the \"" +
               std::string(clash->substr(mark + 1)) + "\" of " + std::string(clash->substr(0, mark)) +
               " would become a second node; rebuild the graph from its pages");
}

// Folds the pages among `paths` into `builder`, filling in the summary.
Status fold_inputs(GraphBuilder& builder, std::span<const std::string> paths, const FileJobOptions& options,
                   BuildSummary& summary) {
  Result<Inputs> inputs = list_inputs(paths, options.recursive);
  if (!inputs.ok()) return inputs.error();
  if (options.check_inputs)
    if (std::optional<Error> e = options.check_inputs(*inputs)) return *e;
  summary.files_found = inputs->files.size();
  summary.subdirs_not_searched = inputs->subdirs_not_searched;
  FileBuildOptions build;
  build.jobs = options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  build.cancel = options.cancel;
  build.strict = options.strict;
  build.on_skip = options.on_skip;
  build.on_progress = options.on_progress;
  Result<FileBuildReport> report = fold_files(builder, inputs->files, build);
  if (!report.ok()) return report.error();
  summary.report = std::move(*report);
  for (SkippedFile& d : inputs->unreadable_dirs) summary.report.skipped.push_back(std::move(d));
  return {};
}

void remove_urls(GraphBuilder& builder, const std::vector<std::string>& urls, BuildSummary& summary) {
  // One URL written twice, or in two forms that name one page, counts once.
  std::unordered_set<std::string> seen;
  for (const std::string& url : urls) {
    if (!seen.insert(url_match_key(url)).second) continue;
    ++summary.removed_asked;
    if (builder.remove_node_by_url(url)) {
      ++summary.removed_matched;
    } else {
      summary.unmatched_urls.push_back(url);
    }
  }
}

Result<BuildSummary> finish_summary(GraphBuilder&& builder, const std::string& out_path,
                                    const FileJobOptions& options, BuildSummary summary) {
  Result<Finished> f =
      finish_build(std::move(builder), out_path, options.cancel, SaveWording::Named, options.create_parent_folders);
  if (!f.ok()) return f.error();
  summary.products = f->products;
  summary.offers = f->offers;
  summary.bytes_written = f->bytes;
  return summary;
}

}  // namespace

Result<uint64_t> build_graph(const extract::PageFeed& pages, const std::string& out_path,
                             const CancelToken* cancel) {
  GraphBuilder builder;
  extract::ingest_pages_into(builder, pages);
  if (pages.abandoned()) return Error("the pages did not arrive");
  Result<Finished> f = finish_build(std::move(builder), out_path, cancel, SaveWording::Plain);
  if (!f.ok()) return f.error();
  return f->bytes;
}

Result<uint64_t> merge_graph(const std::string& existing_path, const extract::PageFeed& pages,
                             const std::vector<std::string>& removed_urls, const std::string& out_path,
                             const CancelToken* cancel) {
  Result<GraphBuilder> builder = load_builder(existing_path);
  if (!builder.ok()) return builder.error();
  const size_t old_nodes = builder->node_count();
  extract::ingest_pages_into(*builder, pages);
  if (pages.abandoned()) return Error("the pages did not arrive");
  if (Status s = check_shop_ids(*builder, old_nodes, existing_path); !s.ok()) return s.error();
  for (const std::string& url : removed_urls) (void)builder->remove_node_by_url(url);
  Result<Finished> f = finish_build(std::move(*builder), out_path, cancel, SaveWording::Plain);
  if (!f.ok()) return f.error();
  return f->bytes;
}

Status check_output(const std::string& out_path) {
  const std::string named = "cannot write " + quoted_path(out_path);
  if (has_nul(out_path)) return nul_in_path().context(named);
  struct stat st;
  if (::stat(out_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error(named + ": it is a directory");
  std::string folder;
  if (!path_parent(out_path, folder)) return Error(named + ": not a file name");
  if (folder.empty()) folder = ".";
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error(named + ": no folder " + quoted_path(folder));
    return Error::os(errno).context(named);
  }
  if (!S_ISDIR(st.st_mode)) return Error::os(ENOTDIR).context(named);
  if (::access(folder.c_str(), W_OK) != 0) return Error::os(errno).context(named);
  return {};
}

Result<BuildSummary> build_from_files(std::span<const std::string> paths, const std::string& out_path,
                                      const FileJobOptions& options) {
  if (!options.create_parent_folders)
    if (Status s = check_output(out_path); !s.ok()) return s.error();
  BuildSummary summary;
  GraphBuilder builder;
  if (Status s = fold_inputs(builder, paths, options, summary); !s.ok()) return s.error();
  return finish_summary(std::move(builder), out_path, options, std::move(summary));
}

Result<BuildSummary> merge_from_files(const std::string& graph_path, std::span<const std::string> paths,
                                      const std::vector<std::string>& removed_urls, const std::string& out_path,
                                      const FileJobOptions& options) {
  if (!options.create_parent_folders)
    if (Status s = check_output(out_path); !s.ok()) return s.error();
  Result<GraphBuilder> builder = load_builder(graph_path);
  if (!builder.ok()) {
    const Error explained = graph_open_error(graph_path, builder.error());
    if (explained.message() != builder.error().message()) return explained;
    return builder.error().context("cannot read " + quoted_path(graph_path));
  }
  BuildSummary summary;
  const size_t old_nodes = builder->node_count();
  if (Status s = fold_inputs(*builder, paths, options, summary); !s.ok()) return s.error();
  if (Status s = check_shop_ids(*builder, old_nodes, graph_path); !s.ok()) return s.error();
  remove_urls(*builder, removed_urls, summary);
  return finish_summary(std::move(*builder), out_path, options, std::move(summary));
}

}  // namespace vyr::jobs
