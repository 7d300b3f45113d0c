#include "core/cancel.h"

namespace vyr {
namespace {

thread_local const CancelToken* current_token = nullptr;

}  // namespace

Error cancelled() { return Error("cancelled"); }

CancelScope::CancelScope(const CancelToken* token) noexcept : previous_(current_token) { current_token = token; }

CancelScope::~CancelScope() { current_token = previous_; }

bool cancel_requested() noexcept { return current_token && current_token->requested(); }

}  // namespace vyr
