// The work behind each module function, free of Python: plain arguments in,
// a Result out. Runs with the interpreter lock released.
//
// Each job gives up with cancelled() once `cancel` is set, at the latest
// just before the save, and then leaves `out_path` as it was. Work on pages
// from a feed stops between pages when the feed is abandoned.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "extract/pipeline.h"

namespace vyr::jobs {

// The jobs taking pages read them from a feed that may still be filling
// while they run. An abandoned feed makes them return an error and write
// nothing.
Result<uint64_t> build_graph(const extract::PageFeed& pages, const std::string& out_path,
                             const CancelToken* cancel = nullptr);

// (number of selected files, bytes written). Each skipped file is reported
// on standard error with one "vyr: ..." line, between files.
Result<std::pair<uint64_t, uint64_t>> build_graph_from_dir(const std::string& html_dir, const std::string& out_path,
                                                           const CancelToken* cancel = nullptr);

Result<uint64_t> merge_graph(const std::string& existing_path, const extract::PageFeed& pages,
                             const std::vector<std::string>& removed_urls, const std::string& out_path,
                             const CancelToken* cancel = nullptr);

}  // namespace vyr::jobs
