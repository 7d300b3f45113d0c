#include "core/mapped_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/utf8.h"

namespace vyr {

std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c >= 0x80) {
          // Paths are bytes; keep valid UTF-8 as is and escape stray bytes.
          char32_t cp;
          const size_t n = decode_utf8(path, i, &cp);
          if (n != 0) {
            out.append(path.substr(i, n));
            i += n - 1;
          } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
          }
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// A registry entry. Entries are never freed, only reused, so the handler can
// walk the list at any moment without a lock.
struct MappedFile::Region {
  std::atomic<uintptr_t> base{0};  // 0: entry unused or being set up
  std::atomic<size_t> length{0};   // whole pages
  std::atomic<bool> lost{false};
  std::atomic<bool> taken{false};
  Region* next = nullptr;
};

namespace {

std::atomic<MappedFile::Region*> regions{nullptr};
struct sigaction previous_bus_action;
uintptr_t page_size = 4096;  // set before the handler is installed

void pass_on(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = previous_bus_action;
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  } else {
    // The faulting read runs again on return and now ends the process the
    // way it would have without this handler.
    ::signal(sig, SIG_DFL);
  }
}

void on_bus_error(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  // si_code > 0: raised by the kernel for a fault, not sent by someone.
  if (info->si_code > 0) {
    for (MappedFile::Region* r = regions.load(std::memory_order_acquire); r != nullptr; r = r->next) {
      const uintptr_t base = r->base.load(std::memory_order_acquire);
      const size_t length = r->length.load(std::memory_order_acquire);
      if (base == 0 || addr - base >= length) continue;
      const uintptr_t page = addr & ~(page_size - 1);
      void* zeros = ::mmap(reinterpret_cast<void*>(page), base + length - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros == MAP_FAILED) break;
      r->lost.store(true, std::memory_order_release);
      errno = saved_errno;
      return;
    }
  }
  pass_on(sig, info, context);
  errno = saved_errno;
}

void install_bus_handler() {
  page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGBUS, &action, &previous_bus_action);
}

MappedFile::Region* claim_region(void* base, size_t length) {
  static std::once_flag installed;
  std::call_once(installed, install_bus_handler);
  MappedFile::Region* r = regions.load(std::memory_order_acquire);
  for (; r != nullptr; r = r->next) {
    bool free = false;
    if (r->taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) break;
  }
  if (r == nullptr) {
    r = new MappedFile::Region;
    r->taken.store(true, std::memory_order_relaxed);
    r->next = regions.load(std::memory_order_relaxed);
    while (!regions.compare_exchange_weak(r->next, r, std::memory_order_acq_rel)) {
    }
  }
  r->lost.store(false, std::memory_order_relaxed);
  r->length.store((length + page_size - 1) / page_size * page_size, std::memory_order_release);
  r->base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
  return r;
}

void give_back(MappedFile::Region* r) {
  r->base.store(0, std::memory_order_release);
  r->length.store(0, std::memory_order_release);
  r->taken.store(false, std::memory_order_release);
}

}  // namespace

Result<MappedFile> MappedFile::open_readonly(const std::string& path) {
  if (has_nul(path)) return nul_in_path().context("open " + quoted_path(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::os(errno).context("open " + quoted_path(path));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error::os(err);
  }
  size_t size = static_cast<size_t>(st.st_size);
  size_t mapped = size == 0 ? 1 : size;
  void* base = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    int err = errno;
    ::close(fd);
    return Error::os(err);
  }
#if defined(MADV_HUGEPAGE)
  // A graph is read in long runs. Asked for huge pages, the kernel reads the
  // parts of the file that are not cached yet in large blocks, which it can
  // then map a block at a time. Only advice: failure changes nothing.
  (void)::madvise(base, mapped, MADV_HUGEPAGE);
#endif
  const Identity identity{static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                          static_cast<long long>(st.st_mtim.tv_nsec), static_cast<unsigned long long>(st.st_dev),
                          static_cast<unsigned long long>(st.st_ino)};
  return MappedFile(fd, base, size, mapped, identity, claim_region(base, mapped));
}

bool MappedFile::changed() const {
  if (region_ != nullptr && region_->lost.load(std::memory_order_acquire)) return true;
  if (fd_ < 0) return false;
  // The status change time is left out: replacing the file by rename, the
  // way it should be done, changes it on the file being read too (its last
  // link goes).
  struct stat st;
  if (::fstat(fd_, &st) != 0) return true;
  const Identity now{static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                     static_cast<long long>(st.st_mtim.tv_nsec), static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino)};
  return !(now == identity_);
}

void MappedFile::release() noexcept {
  // Out of the registry before the pages go: the handler must never act on
  // addresses the process may have mapped anew since.
  if (region_ != nullptr) give_back(region_);
  if (base_) ::munmap(base_, mapped_);
  if (fd_ >= 0) ::close(fd_);
  region_ = nullptr;
  base_ = nullptr;
  fd_ = -1;
  size_ = mapped_ = 0;
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      base_(std::exchange(o.base_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)),
      identity_(o.identity_),
      region_(std::exchange(o.region_, nullptr)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    base_ = std::exchange(o.base_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
    identity_ = o.identity_;
    region_ = std::exchange(o.region_, nullptr);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

}  // namespace vyr
