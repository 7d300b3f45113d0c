#include "jobs/file_build.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "archive/archive.h"
#include "core/charset.h"
#include "core/mapped_file.h"
#include "core/utf8.h"
#include "extract/pipeline.h"
#include "jobs/messages.h"

namespace vyr::jobs {
namespace {

// An archive's pages travel in parts of about this many bytes of text, so
// that memory stays bounded however large the archive.
constexpr uint64_t ARCHIVE_PART_BYTES = 8 << 20;

// One page of an input file: its bytes, borrowed from the file's mapping
// (sniffed and decoded on the extract stage), or its text already decoded
// (archive pages), and the address it was fetched from when the file says.
struct Page {
  std::string_view bytes;
  std::string text;
  bool decoded = false;
  std::string url;
  extract::PageResult result;
};

// One file, or one part of an archive, on its way through the three stages.
// Shared pointers because the pipeline copies what travels between stages.
struct InFlight {
  size_t index = 0;
  std::optional<MappedFile> file;  // holds the pages' bytes
  std::vector<Page> pages;
  std::optional<Error> open_error;
  std::optional<std::string> fault;
  // Archives: whether this part is the file's last, and then what it held;
  // in strict mode, the damage that ends the build.
  bool last_part = true;
  std::optional<archive::ArchiveReport> archive;
  std::optional<Error> damage;
};
using Item = std::shared_ptr<InFlight>;

// The archive being read, across the parts the open stage cuts it into.
struct OpenArchive {
  size_t index = 0;
  std::optional<archive::ArchiveReader> reader;
};

// The next part of the archive in `open`: pages up to ARCHIVE_PART_BYTES.
// The reader is dropped after the last part, or an error.
void archive_part(OpenArchive& open, InFlight& item) {
  item.index = open.index;
  item.last_part = false;
  uint64_t bytes = 0;
  while (bytes < ARCHIVE_PART_BYTES) {
    Result<std::optional<archive::ArchivePage>> page = open.reader->next();
    if (!page.ok() || !page->has_value()) {
      item.last_part = true;
      item.archive = open.reader->report();
      if (!page.ok()) {
        // Damage under strict ends the build; anything else skips the file.
        if (!item.archive->damage.empty())
          item.damage.emplace(page.error());
        else
          item.open_error.emplace(page.error().context("cannot read"));
      }
      open.reader.reset();
      return;
    }
    archive::ArchivePage& p = **page;
    bytes += p.html.size();
    item.pages.push_back(Page{{}, std::move(p.html), true, std::move(p.url), {}});
  }
}

bool wrote_records(const extract::PageResult& page) { return !page.writes.empty(); }

// The open stage's one switch on the kind of file: what pages it holds.
void open_pages(const InputFile& input, InFlight& item, OpenArchive& open, const FileBuildOptions& options) {
  switch (input.kind) {
    case InputKind::Html: {
      Result<MappedFile> file = MappedFile::open_readonly(input.path);
      if (!file.ok()) {
        item.open_error.emplace(file.error());
        return;
      }
      item.file.emplace(std::move(*file));
      item.pages.push_back(Page{item.file->bytes(), {}, false, {}, {}});
      return;
    }
    case InputKind::Archive: {
      archive::ArchiveOptions archive_options;
      archive_options.strict = options.strict;
      Result<archive::ArchiveReader> reader = archive::ArchiveReader::open(input.path, archive_options);
      if (!reader.ok()) {
        item.open_error.emplace(reader.error());
        return;
      }
      open.index = item.index;
      open.reader.emplace(std::move(*reader));
      archive_part(open, item);
      return;
    }
  }
}

// The text of a page read from a file, as a browser decodes it: borrowed
// when the bytes are UTF-8 already, else decoded into `scratch`.
std::string_view page_text(std::string_view bytes, std::string& scratch) {
  const std::string_view encoding = sniff_encoding(bytes, {});
  if (encoding == "UTF-8" && bytes.substr(0, 3) != "\xEF\xBB\xBF" && is_valid_utf8(bytes)) return bytes;
  Result<std::string> decoded = decode_as(bytes, encoding);
  scratch = decoded.ok() ? std::move(*decoded) : to_valid_utf8(bytes);
  return scratch;
}

void extract_pages(InFlight& item) {
  for (Page& page : item.pages) {
    std::string scratch;
    const std::string_view text = page.decoded ? std::string_view(page.text) : page_text(page.bytes, scratch);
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

  bool archive_wrote = false;
  OpenArchive archive;
  std::optional<Error> failure;  // strict mode's damage
  const auto failing = [&] { return failure.has_value() || stopping(); };
  const auto open = [&](tbb::flow_control& fc) -> Item {
    if (failing() || (next == files.size() && !archive.reader)) {
      archive.reader.reset();
      fc.stop();
      return nullptr;
    }
    auto item = std::make_shared<InFlight>();
    if (archive.reader) {
      archive_part(archive, *item);
      return item;
    }
    item->index = next++;
    open_pages(files[item->index], *item, archive, options);
    return item;
  };
  const auto extract = [&](Item item) -> Item {
    if (!item->open_error && !stopping()) extract_pages(*item);
    return item;
  };
  const auto fold = [&](Item item) {
    if (failing()) return;
    const std::string& path = files[item->index].path;
    if (item->damage) {
      failure.emplace(item->damage->context("cannot read " + quoted_path(path)));
      return;
    }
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
        const bool page_wrote = wrote_records(page.result);
        wrote = wrote || page_wrote;
        ++report.pages;
        if (page_wrote) ++report.pages_with_records;
      }
      uint64_t size = item->file ? item->file->size() : 0;
      for (const Page& page : item->pages) size += page.text.size();
      report.bytes += size;
      progress.bytes_done += size;
      // An archive's parts fold one after another: it counts once, as a
      // file that wrote when any of its parts did.
      archive_wrote = archive_wrote || wrote;
      if (item->last_part) {
        ++report.files;
        if (archive_wrote) ++report.files_with_records;
        archive_wrote = false;
        if (item->archive) report.archives.push_back({path, std::move(*item->archive)});
      }
    }
    for (Page& page : item->pages)
      page.result.writes.recycle();
    item->pages.clear();
    item->file.reset();
    if (skip) {
      if (options.on_skip) options.on_skip(*skip);
      report.skipped.push_back(std::move(*skip));
    }
    if (!item->last_part) return;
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
  if (failure) return *failure;
  return report;
}

}  // namespace vyr::jobs
