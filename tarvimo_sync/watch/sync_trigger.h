// The sync trigger: turns "something changed under the roots" into "sync
// now" for a front end that keeps the archive current by itself. It watches
// the roots through the platform layer (inotify on Linux,
// ReadDirectoryChangesW on Windows) on a thread of its own, waits until the
// watched folders were quiet for the settle time and every changed photo
// kept its size and time across it, and falls back to a rescan every
// fallback_rescan for a root that cannot be watched (the watch limit
// reached, a network file system that sends no events, a root missing or
// unplugged). A rescan compares the photos' size and time with the last
// scan and triggers only on a difference.
//
// Thread-safe: any thread may call sync_now; one thread at a time calls
// wait_for_sync.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvimo_sync/stop_token.h"

namespace tarvimo {

namespace platform {
class FolderWatcher;
}

struct WatchSettings {
  std::vector<std::string> roots;    // the run's "dirs": folders and single photo files
  std::vector<std::string> exclude;  // the run's exclude patterns (as RunSettings::exclude)
  std::string formats = "standard";  // which extensions count as photos, as RunSettings::formats
  std::chrono::milliseconds settle = std::chrono::seconds(30);
  std::chrono::milliseconds fallback_rescan = std::chrono::minutes(10);
};

// Turns "something changed under the roots" into "sync now": watches the
// roots (inotify / ReadDirectoryChangesW through the platform layer), waits
// until the watched folders were quiet for the settle time and every changed
// photo kept its size and time across it, and falls back to a rescan every
// fallback_rescan for a root that cannot be watched. Thread-safe: any thread
// may call sync_now; one thread at a time calls wait_for_sync.
class SyncTrigger {
 public:
  // Starts watching at once. `notice` receives the one-time notices (Chinese
  // lines: watch limit reached with the fs.inotify.max_user_watches hint, a
  // root that falls back to rescans), on any thread.
  SyncTrigger(WatchSettings settings, std::function<void(const std::string& line)> notice);
  // The same over a given folder watcher: the seam through which tests
  // inject failed watches and queue overflows.
  SyncTrigger(WatchSettings settings, std::function<void(const std::string& line)> notice,
              std::unique_ptr<platform::FolderWatcher> watcher);
  ~SyncTrigger();
  SyncTrigger(const SyncTrigger&) = delete;
  SyncTrigger& operator=(const SyncTrigger&) = delete;

  // Blocks until there is a settled change (returns a short Chinese text of
  // what started it, for the line that introduces the sync), or sync_now()
  // was called (returns its reason), or `stop` is set (returns nullopt).
  // Changes that arrive while the caller runs a sync are kept and give one
  // more return after it.
  std::optional<std::string> wait_for_sync(const StopToken& stop);

  // Makes the next (or the current) wait_for_sync return at once with `reason`.
  void sync_now(std::string reason);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvimo
