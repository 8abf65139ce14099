// The console's interrupt (Ctrl+C; on POSIX SIGINT). While an InterruptHook
// lives, the first press calls `on_press` on a thread of the hook's own (so
// it may take locks); every later press writes the farewell text and a line
// break to standard output and ends the process at once with status 1.
// Make one at a time, on the main thread.
#pragma once

#include <functional>
#include <thread>

namespace tarvimo::platform {

class InterruptHook {
 public:
  // `farewell` must outlive the hook. Throws std::system_error when the
  // hook cannot be set up.
  InterruptHook(std::function<void()> on_press, const char* farewell);
  // Puts the default handling back; waits for a running `on_press`.
  ~InterruptHook();
  InterruptHook(const InterruptHook&) = delete;
  InterruptHook& operator=(const InterruptHook&) = delete;

 private:
  std::thread watcher_;
};

}  // namespace tarvimo::platform
