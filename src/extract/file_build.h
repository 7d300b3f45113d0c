// Building from files on disk, with the controls a long run needs: files
// extracted on several threads at once but folded in the order given, a
// cancel token polled between files, a progress callback, and every skipped
// file reported with its reason instead of being lost.
//
// With one job this reads, extracts and folds one file at a time, exactly as
// build_from_files (pipeline.h) does: at most one page's bytes are held on
// top of the growing graph. With N jobs at most 2N files are open at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/builder.h"
#include "core/cancel.h"
#include "core/error.h"

namespace vyr::extract {

struct SkippedFile {
  enum class Why : uint8_t { Unreadable, ExtractFault };
  std::string path;
  Why why = Why::Unreadable;
  // Unreadable: the OS reason ("Permission denied (os error 13)");
  // ExtractFault: the fault's message.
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

// Folds every file of `paths` into `builder`, in the order of `paths`. A file
// that cannot be read, or whose extraction faults, is skipped and reported.
// Fails only with cancelled() once the token is set; `builder` then holds
// part of the files and must be dropped. A Fault while folding propagates.
Result<FileBuildReport> fold_files(GraphBuilder& builder, const std::vector<std::string>& paths,
                                   const FileBuildOptions& options);

}  // namespace vyr::extract
