#include "tarvimo_sync/stop_token.h"

namespace tarvimo {

void StopToken::request() {
  {
    // Set under the lock, so a waiter between its check and its sleep
    // cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    requested_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

void StopToken::throw_if_requested() const {
  if (requested()) throw Interrupted();
}

bool StopToken::wait_for(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [this] { return requested(); });
}

}  // namespace tarvimo
