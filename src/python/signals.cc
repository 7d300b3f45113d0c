/*
 * Implements the done flag that a work thread sets and its caller waits on, and the polling that
 * runs Python signal handlers between timed waits.
 */
#include "python/signals.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace vyr::py {

void Completion::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

bool Completion::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done_; });
}

void Completion::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return done_; });
}

bool poll_python_signals(void* raised) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  const bool stop = PyErr_CheckSignals() != 0;
  PyGILState_Release(gil);
  if (stop) *static_cast<bool*>(raised) = true;
  return stop;
}

// On Linux, a thread's id equals the process id only for the process's initial thread.
bool handles_signals() { return ::syscall(SYS_gettid) == ::getpid(); }

bool wait_interruptibly(Completion& done, const std::function<void()>& stop) {
  for (;;) {
    {
      ReleaseGil unlocked;
      if (done.wait_for(POLL_INTERVAL)) return true;
    }
    // The lock is held again here, as PyErr_CheckSignals requires, and a raising handler ends the
    // loop.
    if (PyErr_CheckSignals() != 0) break;
  }
  stop();
  // Waits without the lock, since the stopping work may need it; the handler's exception stays
  // set.
  ReleaseGil unlocked;
  done.wait();
  return false;
}

}  // namespace vyr::py
