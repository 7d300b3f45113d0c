// Which files a build reads: the pages among any mix of paths given by a
// caller, folders and files alike, in the one order every road folds them.
//
// A folder contributes its files named *.html or *.htm (the extension
// exactly, lower case; the entry type is not looked at, so such a folder or
// dangling link is selected and later skipped as unreadable) and its web
// archives (*.warc, *.warc.gz, *.arc, *.arc.gz, in any case), and with
// `recursive` those of every sub-folder too, symbolic links to folders not
// followed so that a loop cannot trap the search. A file given by path is
// taken as the kind its name says (kind_of), else as an archive when its
// first bytes begin a WARC or ARC record (Common Crawl's *.warc.wet.gz,
// *.warc.wat.gz), and refused otherwise: a graph or a list of URLs given by
// mistake is no page.
//
// Pages are folded in byte order of their paths, whatever order the paths
// were given in or the file system lists: the same pages give the same
// graph on every road and every file system. A path reached twice (given
// twice, or a file inside a folder also given) is read once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "jobs/file_build.h"

namespace vyr::jobs {

struct Inputs {
  // Sorted by path bytes, no path twice.
  std::vector<InputFile> files;
  // Sub-folders that could not be listed (recursive search only).
  std::vector<SkippedFile> unreadable_dirs;
  // Sub-folders left out of a search that was not recursive.
  size_t subdirs_not_searched = 0;
};

// The kind a file's name says, if any: an archive format joins here, and
// its reader in file_build.cc.
std::optional<InputKind> kind_of(std::string_view path);

// Errors, for the first given path that fails (as a mistyped argument
// should fail the whole listing): "cannot list {path:?}" with the OS error
// as its cause when it does not exist or a folder cannot be listed; "cannot
// read {path:?}" with the cause "not an .html, .htm, .warc or .arc file" for a file of
// no page kind.
Result<Inputs> list_inputs(std::span<const std::string> paths, bool recursive);

}  // namespace vyr::jobs
