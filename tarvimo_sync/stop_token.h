// The stop token of one run: set once when the user interrupts (Ctrl+C, or
// closing the window during a run), looked at by every long step of the run
// so that the run ends within a second wherever it stands. Thread-safe: any
// thread may request, wait or ask at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

#include "tarvimo_sync/errors.h"

namespace tarvimo {

// Thrown by a step that found the stop token set: the run ends where it
// stands, with no further save, progress line, callback or report.
class Interrupted : public Error {
 public:
  Interrupted() : Error("interrupted", "Interrupted") {}
};

class StopToken {
 public:
  class Callback;

  StopToken() = default;
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Sets the token for good and wakes every wait_for. Repeated calls change
  // nothing more. Not safe inside a signal handler (it takes a lock).
  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Throws Interrupted when the token is set.
  void throw_if_requested() const;
  // Sleeps for `wait`, or less when the token gets set meanwhile; returns
  // whether it is set.
  bool wait_for(std::chrono::milliseconds wait) const;

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::list<std::function<void()>> callbacks_;
};

// Calls `on_request` once when the token gets set, on the thread that sets
// it (at once, on this thread, when it is set already), for a waiter that
// sleeps on something other than the token. The call is made under the
// token's lock: it must not call the token back. Once the Callback is
// destroyed it is never called again.
class StopToken::Callback {
 public:
  Callback(const StopToken& token, std::function<void()> on_request);
  ~Callback();
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

 private:
  const StopToken& token_;
  std::list<std::function<void()>>::iterator entry_;
};

}  // namespace tarvimo
