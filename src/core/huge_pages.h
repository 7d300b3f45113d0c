// Advice for large buffers that are filled once, front to back (string pools,
// a graph file's image): backed by 2 MiB pages, such a buffer takes one page
// fault per 2 MiB instead of one per 4 KiB, and on virtual machines those
// faults are most of the cost of touching fresh memory. Buffers kept for
// reuse are marked lazily free, so the system may still take them back.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace vyr {

namespace detail {

// `advice` over the whole `unit`-aligned blocks inside [p, p + n). Only
// advice: failure changes nothing.
inline void advise_inside(void* p, size_t n, uintptr_t unit, int advice) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = (at + unit - 1) & ~(unit - 1);
  const uintptr_t end = (at + n) & ~(unit - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace detail

// Asks for huge pages over the whole 2 MiB blocks inside [p, p + n). Memory
// already touched stays as it is.
inline void advise_huge_pages(void* p, size_t n) {
#if defined(MADV_HUGEPAGE)
  detail::advise_inside(p, n, uintptr_t{2} << 20, MADV_HUGEPAGE);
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
  detail::advise_inside(p, n, 4096, MADV_FREE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace vyr
