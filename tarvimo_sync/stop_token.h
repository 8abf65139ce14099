// The stop token of one run: set once when the user interrupts (Ctrl+C, or
// closing the window during a run), looked at by every long step of the run
// so that the run ends within a second wherever it stands. Thread-safe: any
// thread may request, wait or ask at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
};

}  // namespace tarvimo
