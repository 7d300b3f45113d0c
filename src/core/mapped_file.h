// A read-only shared mapping of a whole file, and a guard against the file
// being changed in place while it is mapped.
//
// Graph files are replaced by rename, which leaves a reader's mapping whole.
// Another program may still truncate or rewrite the mapped file itself; a
// read past its new end would then raise SIGBUS and end the process. So every
// mapping is listed in a process-wide registry, and a SIGBUS handler
// (installed with the first mapping, passing other faults on to the handler
// it replaced) maps zero pages over the rest of a listed mapping, notes the
// loss and lets the read go on. Such reads see zeros, and a rewrite of the
// same size shows no fault at all; changed() tells both apart from a sound
// read, and callers check it once their reading is done.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vyr {

class MappedFile {
 public:
  // Fails with "open {path:?}" (the OS error as its cause) when the file
  // cannot be opened, or with the OS error text when it cannot be measured or
  // mapped. An empty file maps one page so that bytes() is always valid.
  // The descriptor stays open until the destructor, which unmaps first.
  static Result<MappedFile> open_readonly(const std::string& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(base_), size_}; }
  const unsigned char* data() const { return static_cast<const unsigned char*>(base_); }
  size_t size() const { return size_; }

  // Whether the file was changed in place since it was mapped: a read found
  // part of it gone (and read zeros there), or its length or modification
  // time is no longer what it was at open. Bytes read before a call that
  // returns false were the file's. Thread-safe.
  bool changed() const;

  struct Region;  // this mapping's entry in the registry the handler reads

 private:
  struct Identity {
    long long size, mtime_sec, mtime_nsec;
    unsigned long long dev, ino;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  MappedFile(int fd, void* base, size_t size, size_t mapped, Identity identity, Region* region)
      : fd_(fd), base_(base), size_(size), mapped_(mapped), identity_(identity), region_(region) {}
  void release() noexcept;
  int fd_ = -1;
  void* base_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
  Identity identity_{};
  Region* region_ = nullptr;
};

// A path in double quotes with quotes, backslashes and control characters
// escaped, as error messages print it.
std::string quoted_path(std::string_view path);

}  // namespace vyr
