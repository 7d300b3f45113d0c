// The work behind the shell tool's commands and the module's functions,
// free of Python: plain arguments in, a Result out. The module runs them
// with the interpreter lock released; `vyr` runs them from main.
//
// Each job gives up with cancelled() once `cancel` is set, at the latest
// just before the save, and then leaves `out_path` as it was. Work on pages
// from a feed stops between pages when the feed is abandoned. Every job
// finishes the same way (finish_build): build, check the token, save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "extract/pipeline.h"
#include "jobs/file_build.h"
#include "jobs/inputs.h"

namespace vyr::jobs {

// The jobs taking pages read them from a feed that may still be filling
// while they run. An abandoned feed makes them return an error and write
// nothing.
Result<uint64_t> build_graph(const extract::PageFeed& pages, const std::string& out_path,
                             const CancelToken* cancel = nullptr);

Result<uint64_t> merge_graph(const std::string& existing_path, const extract::PageFeed& pages,
                             const std::vector<std::string>& removed_urls, const std::string& out_path,
                             const CancelToken* cancel = nullptr);

// Whether a graph can be written to `out_path`, checked before any work: its
// folder exists and is writable, and it is not a folder itself. Errors:
// "cannot write {path:?}: it is a directory", "cannot write {path:?}: no
// folder {folder:?}" (missing folders are not made), "cannot write {path:?}"
// with the OS error as its cause.
Status check_output(const std::string& out_path);

struct FileJobOptions {
  bool recursive = false;
  // build_graph_from_dir's way: the output's missing parent folders are
  // made. Otherwise the output is checked (check_output) before any page is
  // read.
  bool create_parent_folders = false;
  size_t jobs = 0;  // files extracted at once; 0: one per core
  const CancelToken* cancel = nullptr;
  // Called on one thread at a time, in file order (file_build.h).
  std::function<void(const SkippedFile&)> on_skip;
  std::function<void(const FileBuildProgress&)> on_progress;
  // Looks at what the listing found before any page is read: an error it
  // returns ends the job with it, and nothing is written.
  std::function<std::optional<Error>(const Inputs&)> check_inputs;
};

// What a build or merge from files did.
struct BuildSummary {
  size_t files_found = 0;  // page files selected, skipped ones included
  size_t subdirs_not_searched = 0;
  FileBuildReport report;  // its skipped files include unreadable sub-folders
  size_t products = 0;     // in the graph written
  size_t offers = 0;
  size_t removed_asked = 0;  // distinct removed URLs
  size_t removed_matched = 0;
  std::vector<std::string> unmatched_urls;  // in the order given
  uint64_t bytes_written = 0;
};

// Builds a graph from the pages among `paths` (inputs.h: folders and files,
// folded in byte order of their paths) and saves it to `out_path`. Errors:
// check_output's, list_inputs's, check_inputs's, the builder's, and the
// save's under "cannot create the folder of {out:?}" or "cannot write
// {out:?}". A listing without pages is not an error here:
// callers say what they make of it (check_inputs, files_found == 0).
Result<BuildSummary> build_from_files(std::span<const std::string> paths, const std::string& out_path,
                                      const FileJobOptions& options);

// Loads the graph at `graph_path` (whole, so `out_path` may name the same
// file; a missing file starts an empty graph; a bad one fails under "cannot
// read {path:?}"), folds the pages among `paths`, drops the products at
// `removed_urls` (each distinct URL once), saves as build_from_files does.
Result<BuildSummary> merge_from_files(const std::string& graph_path, std::span<const std::string> paths,
                                      const std::vector<std::string>& removed_urls, const std::string& out_path,
                                      const FileJobOptions& options);

}  // namespace vyr::jobs
