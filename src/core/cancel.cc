/*
 * Keeps each thread's current CancelToken in a thread-local pointer that CancelScope swaps in and
 * restores, and answers cancel_requested() from that token's flag, asking its poller at most once
 * per interval.
 */
#include "core/cancel.h"

namespace vyr {
namespace {

thread_local CancelToken* current_token = nullptr;

}  // namespace

CancelToken::CancelToken(Poller poller, void* context, std::chrono::milliseconds interval)
    : poller_(poller),
      context_(context),
      interval_(interval),
      next_poll_(std::chrono::steady_clock::now() + interval) {}

Error cancelled() { return Error("cancelled"); }

CancelScope::CancelScope(CancelToken* token) noexcept : previous_(current_token) { current_token = token; }

CancelScope::~CancelScope() { current_token = previous_; }

bool cancel_requested() noexcept {
  CancelToken* token = current_token;
  if (!token) return false;
  if (token->requested()) return true;
  if (!token->poller_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < token->next_poll_) return false;
  // The next poll time moves forward before the poller runs, so a poller that answers false is not
  // asked again until a full interval has passed.
  token->next_poll_ = now + token->interval_;
  if (!token->poller_(token->context_)) return false;
  token->request();
  return true;
}

}  // namespace vyr
