/*
 * Runs a three-stage TBB pipeline over the paths. A serial stage maps each file and numbers it; a
 * parallel stage repairs its text to UTF-8 and extracts the page; a serial in-order stage folds
 * the result into the builder or records why it was skipped. Only the serial stages touch the next
 * index, the report and the progress counters. Every stage polls the cancel token.
 */
#include "extract/file_build.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "core/mapped_file.h"
#include "core/utf8.h"
#include "extract/pipeline.h"

namespace vyr::extract {
namespace {

// One file on its way through the three stages. Shared pointers because the
// pipeline copies what travels between stages.
struct InFlight {
  size_t index = 0;
  std::optional<MappedFile> file;
  std::optional<Error> open_error;
  std::optional<std::string> fault;
  PageResult page;
};
using Item = std::shared_ptr<InFlight>;

bool wrote_records(const PageResult& page) { return !page.writes.empty(); }

}  // namespace

Result<FileBuildReport> fold_files(GraphBuilder& builder, const std::vector<std::string>& paths,
                                   const FileBuildOptions& options) {
  const size_t jobs = std::max<size_t>(1, options.jobs);
  // Without a token the run is never cancelled.
  const auto stopping = [&] { return options.cancel && options.cancel->requested(); };
  FileBuildReport report;
  FileBuildProgress progress;
  progress.files_total = paths.size();
  size_t next = 0;

  const auto open = [&](tbb::flow_control& fc) -> Item {
    // Returning null after stop() ends the input, so files not yet opened are never counted.
    if (next == paths.size() || stopping()) {
      fc.stop();
      return nullptr;
    }
    auto item = std::make_shared<InFlight>();
    item->index = next++;
    Result<MappedFile> file = MappedFile::open_readonly(paths[item->index]);
    if (file.ok()) {
      item->file.emplace(std::move(*file));
    } else {
      item->open_error.emplace(file.error());
    }
    return item;
  };
  const auto extract = [&](Item item) -> Item {
    // A file that failed to open, or a run being cancelled, passes through unextracted so that
    // fold still meets it in its turn.
    if (!item->file || stopping()) return item;
    const std::string_view bytes = item->file->bytes();
    std::string repaired;
    std::string_view text = bytes;
    if (!is_valid_utf8(bytes)) {
      repaired = to_valid_utf8(bytes);
      text = repaired;
    }
    try {
      item->page = extract_page(text);
    } catch (const std::exception& e) {
      // One page that trips an internal check must not cost the others; its
      // ingesters wrote only into its own recording, which goes with it.
      item->fault = e.what();
    } catch (...) {
      item->fault = "unknown internal fault";
    }
    return item;
  };
  const auto fold = [&](Item item) {
    // Once cancelled, the remaining items are dropped without counts or callbacks, and the builder
    // is left partial.
    if (stopping()) return;
    const std::string& path = paths[item->index];
    std::optional<SkippedFile> skip;
    if (item->open_error) {
      // The OS reason alone: the path is reported beside it.
      const Error& e = item->open_error->cause() ? *item->open_error->cause() : *item->open_error;
      skip = SkippedFile{path, SkippedFile::Why::Unreadable, e.message()};
    } else if (item->fault) {
      skip = SkippedFile{path, SkippedFile::Why::ExtractFault, *item->fault};
    } else {
      ingest_into(builder, item->page);
      ++report.files;
      if (wrote_records(item->page)) ++report.files_with_records;
      // Only folded files add to the byte counts. Skipped files count in files_done but not in
      // bytes.
      report.bytes += item->file->size();
      progress.bytes_done += item->file->size();
    }
    // Frees the mapping and the page's writes as soon as the file is folded, whichever copy of the
    // shared item outlives this stage.
    item->file.reset();
    item->page.writes.recycle();
    item->page = PageResult{};
    if (skip) {
      if (options.on_skip) options.on_skip(*skip);
      report.skipped.push_back(std::move(*skip));
    }
    ++progress.files_done;
    if (options.on_progress) options.on_progress(progress);
  };

  // The arena limits the worker threads to jobs, and never to more than 256.
  tbb::task_arena arena(static_cast<int>(std::min<size_t>(jobs, 256)));
  arena.execute([&] {
    // With one job only one item is in flight, so files go through strictly one at a time.
    // Otherwise 2 × jobs items may be in flight at once; for example, 4 jobs allow 8 open files.
    tbb::parallel_pipeline(jobs == 1 ? 1 : 2 * jobs,
                           tbb::make_filter<void, Item>(tbb::filter_mode::serial_in_order, open) &
                               tbb::make_filter<Item, Item>(tbb::filter_mode::parallel, extract) &
                               tbb::make_filter<Item, void>(tbb::filter_mode::serial_in_order, fold));
  });
  // A token set even after the last fold still turns a complete run into cancelled().
  if (stopping()) return cancelled();
  return report;
}

}  // namespace vyr::extract
