// Stopping long work early. A CancelToken is set from another thread or from
// a signal handler; the work polls it between pages and between scan blocks
// and gives up with cancelled(), writing nothing.
//
// Work that runs on the calling thread alone (a query) finds the token
// through a CancelScope instead of a parameter, so the many functions between
// the entry point and the scan loops need not carry it.
#pragma once

#include <atomic>

#include "core/error.h"

namespace vyr {

class CancelToken {
 public:
  // Async-signal-safe: a lock-free atomic store and nothing else.
  void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
  std::atomic<bool> requested_{false};
};

// The error a cancelled job returns: "cancelled".
Error cancelled();

// Makes `token` the calling thread's current token until the scope ends (the
// previous one is restored). The token must outlive the scope.
class CancelScope {
 public:
  explicit CancelScope(const CancelToken* token) noexcept;
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const CancelToken* previous_;
};

// Whether the calling thread's current token (if any) asks to stop.
bool cancel_requested() noexcept;

}  // namespace vyr
