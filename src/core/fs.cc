/*
 * Path helpers over POSIX calls. create_parent_dirs finds the directory part of an output path
 * with path_parent, then creates it and any missing ancestors with mkdir. is_regular_file checks a
 * path through stat. close_in_background hands a descriptor to a detached thread to close. Where
 * checked, a path holding a NUL byte is rejected, since the C calls would see a shorter name.
 */
#include "core/fs.h"

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyr {

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

Error nul_in_path() { return Error("file name contained an unexpected NUL byte"); }

// Trailing slashes are ignored. "a/b/" gives "a", "a//b" gives "a", "/a" gives "/", and "b" gives
// an empty parent.
bool path_parent(const std::string& path, std::string& parent) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return false;  // "" or "/": no last component
  size_t slash = path.find_last_of('/', end - 1);
  if (slash == std::string::npos) {
    parent.clear();
    return true;
  }
  size_t pend = slash;
  while (pend > 0 && path[pend - 1] == '/') --pend;
  parent = pend == 0 ? "/" : path.substr(0, pend);
  return true;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return !path.empty() && !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status create_dir_all(const std::string& dir) {
  if (dir.empty() || is_dir(dir)) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  // On ENOENT the parent is created first, then mkdir is tried once more.
  if (err == ENOENT) {
    std::string parent;
    if (path_parent(dir, parent) && !parent.empty()) {
      if (Status s = create_dir_all(parent); !s.ok()) return s;
      if (::mkdir(dir.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // Someone else may have created it meanwhile; that is success.
  if (is_dir(dir)) return {};
  return Error::os(err);
}

}  // namespace

Status create_parent_dirs(const std::string& out_path) {
  if (has_nul(out_path)) return nul_in_path();
  std::string parent;
  if (!path_parent(out_path, parent) || parent.empty()) return {};
  return create_dir_all(parent);
}

// If the thread cannot be started, the descriptor is closed on the calling thread instead.
void close_in_background(int fd) {
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
}

}  // namespace vyr
