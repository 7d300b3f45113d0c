// Finding the pages of a crawl on disk for `vyr build` and `vyr merge`.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"
#include "extract/file_build.h"

namespace vyr::cli {

struct HtmlFiles {
  // Sorted by path bytes, so a build does not depend on listing order.
  std::vector<std::string> paths;
  // Sub-directories that could not be listed (recursive search only).
  std::vector<extract::SkippedFile> unreadable_dirs;
  // Sub-directories left out of a search that was not recursive.
  size_t subdirs_not_searched = 0;
};

// The files under `dir` whose extension is exactly "html" or "htm", as the
// module selects them; with `recursive`, in every sub-directory too
// (symbolic links to directories are not followed, so a loop cannot trap the
// search). Fails with the OS error when `dir` itself cannot be listed.
Result<HtmlFiles> find_html_files(const std::string& dir, bool recursive);

}  // namespace vyr::cli
