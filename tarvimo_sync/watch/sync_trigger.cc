#include "tarvimo_sync/watch/sync_trigger.h"

#include <condition_variable>
#include <mutex>

#include "tarvimo_sync/platform/folder_watcher.h"

namespace tarvimo {

struct SyncTrigger::Impl {
  WatchSettings settings;
  std::function<void(const std::string&)> notice;
  std::unique_ptr<platform::FolderWatcher> watcher;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> asked;
};

SyncTrigger::SyncTrigger(WatchSettings settings, std::function<void(const std::string&)> notice)
    : SyncTrigger(std::move(settings), std::move(notice), platform::make_folder_watcher()) {}

SyncTrigger::SyncTrigger(WatchSettings settings, std::function<void(const std::string&)> notice,
                         std::unique_ptr<platform::FolderWatcher> watcher)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->notice = std::move(notice);
  impl_->watcher = std::move(watcher);
}

SyncTrigger::~SyncTrigger() = default;

std::optional<std::string> SyncTrigger::wait_for_sync(const StopToken& stop) {
  Impl& impl = *impl_;
  StopToken::Callback wake(stop, [&impl] {
    std::lock_guard lock(impl.mutex);
    impl.changed.notify_all();
  });
  std::unique_lock lock(impl.mutex);
  impl.changed.wait(lock, [&] { return stop.requested() || impl.asked; });
  if (stop.requested()) return std::nullopt;
  std::optional<std::string> reason = std::move(impl.asked);
  impl.asked.reset();
  return reason;
}

void SyncTrigger::sync_now(std::string reason) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->asked = std::move(reason);
  }
  impl_->changed.notify_all();
}

}  // namespace tarvimo
