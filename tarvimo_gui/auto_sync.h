// The window's automatic sync: a thread of its own waits on a SyncTrigger
// over the listed folders and asks the window's thread to start a sync,
// then waits for that sync to end before it waits for the next change, so
// that two syncs never overlap; changes during a sync give one more sync
// after it (the trigger keeps them).
//
// Thread-safety: construct, watch, stop, sync_now and sync_finished on the
// window's thread; the callbacks run on the window's thread.
#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tarvimo_sync/stop_token.h"
#include "tarvimo_sync/watch/sync_trigger.h"

namespace tarvimo::gui {

class AutoSync : public QObject {
  Q_OBJECT

 public:
  // `start_sync` receives what started the sync; the window must answer
  // every call with sync_finished(), also when it started nothing.
  // `notice` receives the trigger's one-time notices.
  AutoSync(std::function<void(const std::string& reason)> start_sync,
           std::function<void(const std::string& line)> notice);
  // Stops watching and waits for the thread.
  ~AutoSync() override;
  AutoSync(const AutoSync&) = delete;
  AutoSync& operator=(const AutoSync&) = delete;

  // Watches `settings.roots` from now on, in place of what it watched
  // before; the first sync starts at once with `first_reason`, so changes
  // made while nothing watched are caught up. Throws the trigger's error
  // (an exclude pattern it cannot use); nothing is watched then.
  void watch(WatchSettings settings, const std::string& first_reason);
  // Stops watching; a sync already asked for still runs.
  void stop();
  bool watching() const { return session_ != nullptr; }
  // The next sync starts at once (after the running one).
  void sync_now(const std::string& reason);
  // The sync asked for last has ended (or was not started).
  void sync_finished();

 private:
  struct Session;
  void _wait_loop(Session* session);
  // Hands the oldest posted start to the window, on its thread.
  Q_INVOKABLE void _deliver();

  std::function<void(const std::string&)> start_sync_;
  std::function<void(const std::string&)> notice_;
  std::unique_ptr<Session> session_;
  unsigned generations_ = 0;
  // Starts posted by the sessions' threads: (session, what started it).
  std::mutex posted_mutex_;
  std::deque<std::pair<unsigned, std::string>> posted_;
};

}  // namespace tarvimo::gui
