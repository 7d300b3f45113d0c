// Building from files on disk, with the controls a long run needs: files
// extracted on several threads at once but folded in the order given, a
// cancel token polled between files, a progress callback, and every skipped
// file reported with its reason instead of being lost.
//
// Each input file gives its pages (open stage), which are extracted on any
// thread (extract stage) and folded in input order, a file's pages in the
// order it gives them (fold stage). An HTML file is one page with no crawl
// address. A file of another kind (an archive of crawled pages) gives its
// pages, each with the address it was fetched from, through the open stage's
// one switch on InputKind: that is the one place such a reader joins.
//
// With one job this reads, extracts and folds one file at a time: at most
// one file's pages are held on top of the growing graph. With N jobs at most
// 2N files are open at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/builder.h"
#include "core/cancel.h"
#include "core/error.h"

namespace vyr::jobs {

enum class InputKind : uint8_t { Html };

struct InputFile {
  std::string path;
  InputKind kind = InputKind::Html;
  friend bool operator==(const InputFile&, const InputFile&) = default;
};

struct SkippedFile {
  enum class Why : uint8_t { Unreadable, ExtractFault };
  std::string path;
  Why why = Why::Unreadable;
  // Unreadable: the OS reason ("Permission denied (os error 13)", or "file
  // changed while it was read"); ExtractFault: internal_fault_text's.
  std::string reason;
};

struct FileBuildProgress {
  size_t files_done = 0;  // folded or skipped
  size_t files_total = 0;
  uint64_t bytes_done = 0;  // of the files read so far
};

struct FileBuildOptions {
  size_t jobs = 1;  // files extracted at once; 0 counts as 1
  const CancelToken* cancel = nullptr;
  // Both are called on one thread at a time, in file order, between folds.
  std::function<void(const SkippedFile&)> on_skip;
  std::function<void(const FileBuildProgress&)> on_progress;
};

struct FileBuildReport {
  size_t files = 0;               // files folded (skipped ones not counted)
  size_t files_with_records = 0;  // of those, the ones that wrote to the graph
  uint64_t bytes = 0;             // of the files read
  std::vector<SkippedFile> skipped;
};

// Folds every page of `files` into `builder`, in the order of `files`. A file
// that cannot be read, that changes while it is read, or whose extraction
// faults, is skipped and reported, and nothing of it reaches `builder`.
// Fails only with cancelled() once the token is set; `builder` then holds
// part of the files and must be dropped. A Fault while folding propagates.
Result<FileBuildReport> fold_files(GraphBuilder& builder, std::span<const InputFile> files,
                                   const FileBuildOptions& options);

}  // namespace vyr::jobs
