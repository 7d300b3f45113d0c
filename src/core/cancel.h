// Stopping long work early. A CancelToken is set from another thread or from
// a signal handler; the work polls it between pages and between scan blocks
// and gives up with cancelled(), writing nothing.
//
// Work that runs on the calling thread alone (a query) finds the token
// through a CancelScope instead of a parameter, so the many functions between
// the entry point and the scan loops need not carry it.
#pragma once

#include <atomic>
#include <chrono>

#include "core/error.h"

namespace vyr {

class CancelToken {
 public:
  // Asked now and then, from cancel_requested() on the thread whose
  // CancelScope holds the token, whether to stop; true sets the token. Lets
  // a caller look for a stop request of its own kind (a pending Ctrl-C in an
  // interpreter) on the working thread itself, with no second thread.
  using Poller = bool (*)(void* context);

  CancelToken() = default;
  // `poller` (may be null) is first asked `interval` after construction,
  // then at most once per `interval`.
  CancelToken(Poller poller, void* context, std::chrono::milliseconds interval);
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Async-signal-safe: a lock-free atomic store and nothing else.
  void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

 private:
  friend bool cancel_requested() noexcept;
  static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
  std::atomic<bool> requested_{false};
  Poller poller_ = nullptr;
  void* context_ = nullptr;
  std::chrono::steady_clock::duration interval_{};
  std::chrono::steady_clock::time_point next_poll_{};  // read and written by the scope's thread only
};

// The error a cancelled job returns: "cancelled".
Error cancelled();

// Makes `token` the calling thread's current token until the scope ends (the
// previous one is restored). The token must outlive the scope.
class CancelScope {
 public:
  explicit CancelScope(CancelToken* token) noexcept;
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken* previous_;
};

// Whether the calling thread's current token (if any) asks to stop; asks its
// poller first when one is due.
bool cancel_requested() noexcept;

}  // namespace vyr
