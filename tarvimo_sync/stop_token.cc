#include "tarvimo_sync/stop_token.h"

namespace tarvimo {

void StopToken::request() {
  {
    // Set under the lock, so a waiter between its check and its sleep
    // cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    requested_.store(true, std::memory_order_release);
    for (auto& callback : callbacks_) callback();
    callbacks_.clear();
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

StopToken::Callback::Callback(const StopToken& token, std::function<void()> on_request)
    : token_(token) {
  std::lock_guard lock(token_.mutex_);
  if (token_.requested()) {
    on_request();
    entry_ = token_.callbacks_.end();
    return;
  }
  entry_ = token_.callbacks_.insert(token_.callbacks_.end(), std::move(on_request));
}

StopToken::Callback::~Callback() {
  std::lock_guard lock(token_.mutex_);
  // request() empties the list after calling it: the entry is gone then.
  if (!token_.requested() && entry_ != token_.callbacks_.end()) token_.callbacks_.erase(entry_);
}

}  // namespace tarvimo
