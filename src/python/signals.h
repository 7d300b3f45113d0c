// Ctrl-C while the core works. Python runs its signal handlers only on the
// main thread and only while that thread holds the interpreter lock, which
// core work releases; so the work runs on a thread of its own, and the
// calling thread waits for it, taking the lock back every POLL_INTERVAL to
// run the pending handlers (PyErr_CheckSignals). When a handler raises,
// usually KeyboardInterrupt from SIGINT's default handler, the work is asked
// to stop and the exception is kept for the caller.
//
// Polling from the caller honours whatever handler the program installed
// (signal.signal, asyncio, a custom SIGINT handler) and leaves the process's
// C-level handlers alone, which a temporary handler of our own could not do
// safely while other threads also run vyr calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "python/pyref.h"

namespace vyr::py {

inline constexpr std::chrono::milliseconds POLL_INTERVAL{20};

// Set once by the work when it ends; waited for by the caller.
class Completion {
 public:
  void set();
  // True once set, false after `timeout` without it.
  bool wait_for(std::chrono::milliseconds timeout);
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// Whether Python runs signal handlers on the calling thread: only the
// process's initial thread ever does, so elsewhere polling is pointless.
bool handles_signals();

// Called with the lock held while work elsewhere runs towards `done`. Returns
// true once it is done. When a signal handler raises first, calls `stop`
// (which must make the work end soon), waits for the work without the lock,
// and returns false with the handler's exception set.
bool wait_interruptibly(Completion& done, const std::function<void()>& stop);

// A CancelToken poller (core/cancel.h) for work running on the thread that
// handles signals, with the lock released: takes the lock, runs the pending
// signal handlers and, when one raised, keeps its exception set, stores true
// in *(bool*)raised and asks the work to stop. Queries use this: a short
// call then pays nothing for being interruptible, where handing it to a
// thread of its own costs two thread wake-ups.
bool poll_python_signals(void* raised);

// A thread that runs `work` and then sets `done`; joined on destruction.
class WorkThread {
 public:
  // Throws std::system_error when no thread can be started.
  template <class F>
  WorkThread(Completion& done, F work)
      : thread_([&done, work = std::move(work)]() mutable {
          work();
          done.set();
        }) {}
  ~WorkThread() { thread_.join(); }
  WorkThread(const WorkThread&) = delete;
  WorkThread& operator=(const WorkThread&) = delete;

 private:
  std::thread thread_;
};

}  // namespace vyr::py
