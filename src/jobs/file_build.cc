#include "jobs/file_build.h"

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
#include "jobs/messages.h"

namespace vyr::jobs {
namespace {

// One page of an input file: its text, borrowed from what the file's
// InFlight holds, and the address it was fetched from when the file says.
struct Page {
  std::string_view bytes;
  std::string url;
  extract::PageResult result;
};

// One file on its way through the three stages. Shared pointers because the
// pipeline copies what travels between stages.
struct InFlight {
  size_t index = 0;
  std::optional<MappedFile> file;  // holds the pages' bytes
  std::vector<Page> pages;
  std::optional<Error> open_error;
  std::optional<std::string> fault;
};
using Item = std::shared_ptr<InFlight>;

bool wrote_records(const extract::PageResult& page) { return !page.writes.empty(); }

// The open stage's one switch on the kind of file: what pages it holds.
void open_pages(const InputFile& input, InFlight& item) {
  switch (input.kind) {
    case InputKind::Html: {
      Result<MappedFile> file = MappedFile::open_readonly(input.path);
      if (!file.ok()) {
        item.open_error.emplace(file.error());
        return;
      }
      item.file.emplace(std::move(*file));
      item.pages.push_back(Page{item.file->bytes(), {}, {}});
      return;
    }
  }
}

void extract_pages(InFlight& item) {
  for (Page& page : item.pages) {
    std::string repaired;
    std::string_view text = page.bytes;
    if (!is_valid_utf8(text)) {
      repaired = to_valid_utf8(text);
      text = repaired;
    }
    try {
      page.result = extract::extract_page(text, page.url);
    } catch (...) {
      // One file that trips an internal check must not cost the others; its
      // ingesters wrote only into its own recordings, which go with it.
      item.fault = internal_fault_text();
      return;
    }
  }
}

}  // namespace

Result<FileBuildReport> fold_files(GraphBuilder& builder, std::span<const InputFile> files,
                                   const FileBuildOptions& options) {
  const size_t jobs = std::max<size_t>(1, options.jobs);
  const auto stopping = [&] { return options.cancel && options.cancel->requested(); };
  FileBuildReport report;
  FileBuildProgress progress;
  progress.files_total = files.size();
  size_t next = 0;

  const auto open = [&](tbb::flow_control& fc) -> Item {
    if (next == files.size() || stopping()) {
      fc.stop();
      return nullptr;
    }
    auto item = std::make_shared<InFlight>();
    item->index = next++;
    open_pages(files[item->index], *item);
    return item;
  };
  const auto extract = [&](Item item) -> Item {
    if (!item->open_error && !stopping()) extract_pages(*item);
    return item;
  };
  const auto fold = [&](Item item) {
    if (stopping()) return;
    const std::string& path = files[item->index].path;
    std::optional<SkippedFile> skip;
    if (item->open_error) {
      // The OS reason alone: the path is reported beside it.
      const Error& e = item->open_error->cause() ? *item->open_error->cause() : *item->open_error;
      skip = SkippedFile{path, SkippedFile::Why::Unreadable, e.message()};
    } else if (item->fault) {
      skip = SkippedFile{path, SkippedFile::Why::ExtractFault, *item->fault};
    } else if (item->file && item->file->changed()) {
      // A page cut short or rewritten while it was read (zeros where it was
      // cut) is not the page; it is skipped like one that cannot be opened.
      skip = SkippedFile{path, SkippedFile::Why::Unreadable, "file changed while it was read"};
    } else {
      bool wrote = false;
      for (const Page& page : item->pages) {
        extract::ingest_into(builder, page.result);
        wrote = wrote || wrote_records(page.result);
      }
      const uint64_t size = item->file ? item->file->size() : 0;
      ++report.files;
      if (wrote) ++report.files_with_records;
      report.bytes += size;
      progress.bytes_done += size;
    }
    for (Page& page : item->pages)
      page.result.writes.recycle();
    item->pages.clear();
    item->file.reset();
    if (skip) {
      if (options.on_skip) options.on_skip(*skip);
      report.skipped.push_back(std::move(*skip));
    }
    ++progress.files_done;
    if (options.on_progress) options.on_progress(progress);
  };

  tbb::task_arena arena(static_cast<int>(std::min<size_t>(jobs, 256)));
  arena.execute([&] {
    tbb::parallel_pipeline(jobs == 1 ? 1 : 2 * jobs,
                           tbb::make_filter<void, Item>(tbb::filter_mode::serial_in_order, open) &
                               tbb::make_filter<Item, Item>(tbb::filter_mode::parallel, extract) &
                               tbb::make_filter<Item, void>(tbb::filter_mode::serial_in_order, fold));
  });
  if (stopping()) return cancelled();
  return report;
}

}  // namespace vyr::jobs
