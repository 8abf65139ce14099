#include "tarvimo_gui/auto_sync.h"

#include <QMetaObject>
#include <utility>

namespace tarvimo::gui {

struct AutoSync::Session {
  Session(WatchSettings settings, std::function<void(const std::string&)> notice)
      : trigger(std::move(settings), std::move(notice)) {}

  unsigned generation = 0;
  StopToken stop;
  SyncTrigger trigger;
  std::mutex mutex;
  std::condition_variable finished;
  bool syncing = false;  // a start was posted and has not finished
  std::thread thread;
};

AutoSync::AutoSync(std::function<void(const std::string&)> start_sync,
                   std::function<void(const std::string&)> notice)
    : start_sync_(std::move(start_sync)), notice_(std::move(notice)) {}

AutoSync::~AutoSync() { stop(); }

void AutoSync::watch(WatchSettings settings, const std::string& first_reason) {
  stop();
  // The notice callback outlives no session: the trigger that calls it is
  // the session's.
  session_ = std::make_unique<Session>(std::move(settings), notice_);
  session_->generation = ++generations_;
  session_->trigger.sync_now(first_reason);
  session_->thread = std::thread([this, session = session_.get()] { _wait_loop(session); });
}

void AutoSync::stop() {
  if (!session_) return;
  session_->stop.request();
  {
    std::lock_guard lock(session_->mutex);
    session_->finished.notify_all();
  }
  session_->thread.join();
  session_.reset();
}

void AutoSync::sync_now(const std::string& reason) {
  if (session_) session_->trigger.sync_now(reason);
}

void AutoSync::sync_finished() {
  if (!session_) return;
  std::lock_guard lock(session_->mutex);
  session_->syncing = false;
  session_->finished.notify_all();
}

void AutoSync::_deliver() {
  std::pair<unsigned, std::string> posted;
  {
    std::lock_guard lock(posted_mutex_);
    if (posted_.empty()) return;
    posted = std::move(posted_.front());
    posted_.pop_front();
  }
  // A start still queued when its session was stopped is dropped: the
  // window answers only the session that watches now.
  if (session_ && session_->generation == posted.first) start_sync_(posted.second);
}

void AutoSync::_wait_loop(Session* session) {
  while (std::optional<std::string> reason = session->trigger.wait_for_sync(session->stop)) {
    {
      std::lock_guard lock(session->mutex);
      session->syncing = true;
    }
    {
      std::lock_guard lock(posted_mutex_);
      posted_.emplace_back(session->generation, std::move(*reason));
    }
    // Posted by name: the call carries no object that this thread made
    // and the window's thread reads (Qt's queue hands it over where the
    // thread sanitizer cannot see).
    QMetaObject::invokeMethod(this, "_deliver", Qt::QueuedConnection);
    std::unique_lock lock(session->mutex);
    session->finished.wait(lock, [&] { return !session->syncing || session->stop.requested(); });
    if (session->stop.requested()) return;
  }
}

}  // namespace tarvimo::gui
