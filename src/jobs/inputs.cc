/*
 * Lists the input files behind a mix of paths. A path that is not a folder is classified by its
 * name, or by sniffing a regular file for archive records, and is refused otherwise. A folder goes
 * through walk, which takes each entry whose name kind_of accepts and collects sub-folders,
 * descending into them only when `recursive` is set. A failing top-level path fails the whole
 * listing, while an unlistable sub-folder is only recorded. The result is sorted and deduplicated
 * so the fold order depends on neither argument order nor readdir order.
 */
#include "jobs/inputs.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>

#include "archive/archive.h"
#include "core/fs.h"
#include "core/mapped_file.h"

namespace vyr::jobs {
namespace {

// Closes the stream on every return path out of walk, errors included.
struct DirClose {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Some file systems report DT_UNKNOWN, so lstat decides; it does not follow links, so a link to a
// folder is never descended into.
bool is_directory_entry(const std::string& path, const dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status walk(const std::string& dir, bool recursive, Inputs& out) {
  Dir d(::opendir(dir.c_str()));
  if (!d) return Error::os(errno);
  std::vector<std::string> subdirs;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (!entry) {
      if (errno != 0) return Error::os(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    // The name is tested before the entry type, so a folder named *.html is taken as a page file.
    if (std::optional<InputKind> kind = kind_of(name)) {
      out.files.push_back({std::move(path), *kind});
    } else if (is_directory_entry(path, entry)) {
      subdirs.push_back(std::move(path));
    }
  }
  // The stream is closed before recursing, so at most one directory stream is open at a time.
  d.reset();
  if (!recursive) {
    out.subdirs_not_searched += subdirs.size();
    return {};
  }
  for (const std::string& sub : subdirs) {
    if (Status s = walk(sub, true, out); !s.ok())
      out.unreadable_dirs.push_back({sub, SkippedFile::Why::Unreadable, s.error().message()});
  }
  return {};
}

}  // namespace

std::optional<InputKind> kind_of(std::string_view path) {
  const std::string_view name = base_name(path);
  const size_t dot = name.rfind('.');
  // A leading dot alone, as in ".html", is a hidden name with no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext == "html" || ext == "htm") return InputKind::Html;
  if (archive::is_archive_name(name)) return InputKind::Archive;
  return std::nullopt;
}

Result<Inputs> list_inputs(std::span<const std::string> paths, bool recursive) {
  Inputs out;
  for (const std::string& path : paths) {
    const Error cannot_list = Error("cannot list " + quoted_path(path));
    if (has_nul(path)) return nul_in_path().context(cannot_list.message());
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error::os(errno).context(cannot_list.message());
    if (!S_ISDIR(st.st_mode)) {
      std::optional<InputKind> kind = kind_of(path);
      if (!kind && S_ISREG(st.st_mode) && archive::looks_like_archive(path)) kind = InputKind::Archive;
      if (!kind) return Error("not an .html, .htm, .warc or .arc file").context("cannot read " + quoted_path(path));
      out.files.push_back({path, *kind});
      continue;
    }
    if (Status s = walk(path, recursive, out); !s.ok()) return s.error().context(cannot_list.message());
  }
  // Sorting makes duplicates adjacent for unique: "b/x.html", "a.html", "b/x.html" become
  // "a.html", "b/x.html".
  std::sort(out.files.begin(), out.files.end(),
            [](const InputFile& a, const InputFile& b) { return a.path < b.path; });
  out.files.erase(std::unique(out.files.begin(), out.files.end(),
                              [](const InputFile& a, const InputFile& b) { return a.path == b.path; }),
                  out.files.end());
  return out;
}

}  // namespace vyr::jobs
