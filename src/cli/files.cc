/*
 * Lists a directory with opendir and readdir, taking each entry whose name has a .html or .htm
 * extension as a page and each other entry that is a directory as a sub-directory. A recursive
 * search visits those sub-directories after the parent is closed, and records any it cannot list
 * instead of failing. A search that is not recursive only counts them. Only a failure on the top
 * directory fails the call, and the paths are sorted once at the end.
 */
#include "cli/files.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>

namespace vyr::cli {
namespace {

struct DirClose {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

// The extension is what follows the last dot, matched case-sensitively: "a.tar.html" passes,
// "page.HTML" does not, and ".html" has a leading dot only, so it has no extension.
bool has_html_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "html" || ext == "htm";
}

bool is_directory_entry(const std::string& path, const dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  // When no type is reported, lstat decides; it does not follow links, so a link to a directory is
  // never descended.
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status walk(const std::string& dir, bool recursive, HtmlFiles& out) {
  Dir d(::opendir(dir.c_str()));
  if (!d) return Error::os(errno);
  std::vector<std::string> subdirs;
  for (;;) {
    // readdir returns null both at the end and on error, so only errno, cleared just before, tells
    // them apart.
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
    if (has_html_extension(name)) {
      out.paths.push_back(std::move(path));
    } else if (is_directory_entry(path, entry)) {
      subdirs.push_back(std::move(path));
    }
  }
  // Closing here, before the recursion, keeps only one directory handle open at a time however
  // deep the tree goes.
  d.reset();
  if (!recursive) {
    out.subdirs_not_searched += subdirs.size();
    return {};
  }
  for (const std::string& sub : subdirs) {
    if (Status s = walk(sub, true, out); !s.ok())
      out.unreadable_dirs.push_back({sub, extract::SkippedFile::Why::Unreadable, s.error().message()});
  }
  return {};
}

}  // namespace

Result<HtmlFiles> find_html_files(const std::string& dir, bool recursive) {
  HtmlFiles out;
  if (Status s = walk(dir, recursive, out); !s.ok()) return s.error();
  std::sort(out.paths.begin(), out.paths.end());
  return out;
}

}  // namespace vyr::cli
