// Advice for large buffers that are filled once, front to back (string pools,
// a graph file's image): backed by 2 MiB pages, such a buffer takes one page
// fault per 2 MiB instead of one per 4 KiB, and on virtual machines those
// faults are most of the cost of touching fresh memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace vyr {

// Asks for huge pages over the whole 2 MiB blocks inside [p, p + n). Only
// advice: memory already touched stays as it is, and failure changes nothing.
inline void advise_huge_pages(void* p, size_t n) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t BLOCK = uintptr_t{2} << 20;
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = (at + BLOCK - 1) & ~(BLOCK - 1);
  const uintptr_t end = (at + n) & ~(BLOCK - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

// Tells the system that the whole pages inside [p, p + n) hold nothing
// wanted: it may take them back when memory runs short, and they read as
// zeros if it did. Until then they stay, and writing to them costs no fault.
inline void advise_lazy_free(void* p, size_t n) {
#if defined(MADV_FREE)
  constexpr uintptr_t PAGE = 4096;
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = (at + PAGE - 1) & ~(PAGE - 1);
  const uintptr_t end = (at + n) & ~(PAGE - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_FREE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace vyr
