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

}  // namespace vyr
