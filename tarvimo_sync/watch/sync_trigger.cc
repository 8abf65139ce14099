/*
 * Decides when a watching session should sync, and with what reason. The event thread turns folder
 * events into entries of the settling, while the thread in wait_for_sync() sleeps on `changed` and
 * wakes to rescan, to confirm what has settled or to return a reason. Roots in a fallback are
 * rescanned, and what that finds goes through the same settling. A reason left by sync_now() is
 * returned ahead of both. Both threads share the state in Impl under one mutex.
 */
#include "tarvimo_sync/watch/sync_trigger.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "tarvimo_sync/exclude_patterns.h"
#include "tarvimo_sync/platform/folder_watcher.h"
#include "tarvimo_sync/scanner.h"
#include "tarvimo_sync/watch/settling.h"
#include "tarvimo_sync/watch/watched_root.h"

namespace tarvimo {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::FolderEvent;
using platform::WatchResult;

namespace {

// Each HEAD and TAIL pair encloses a count, a name or an interval: three settled photos give
// "发现变化（3 张照片）", and a rescan interval of ten minutes gives "每 10 分钟扫描一次".
constexpr const char* CHANGES_HEAD = "发现变化（";
constexpr const char* CHANGES_TAIL = " 张照片）";
constexpr const char* EVENTS_LOST = "文件夹变化太多，重新检查全部照片";
constexpr const char* ROOT_REPLACED_HEAD = "照片目录「";
constexpr const char* ROOT_REPLACED_TAIL = "」被移动或替换过，重新检查";
constexpr const char* LIMIT_REACHED =
    "系统允许监视的文件夹数已用完（fs.inotify.max_user_watches），部分照片目录改为定期扫描。"
    "如需调高上限：sudo sysctl fs.inotify.max_user_watches=524288";
constexpr const char* CANNOT_WATCH_HEAD = "无法监视照片目录「";
constexpr const char* CANNOT_WATCH_TAIL = "」，";
constexpr const char* NETWORK_HEAD = "照片目录「";
constexpr const char* NETWORK_TAIL = "」在网络文件系统上，收不到其他电脑上的改动，另外";
constexpr const char* MISSING_HEAD = "找不到照片目录「";
constexpr const char* MISSING_TAIL = "」，";
constexpr const char* RESCAN_HEAD = "每 ";
constexpr const char* RESCAN_TAIL = "扫描一次";

// "10 分钟" or "45 秒": how often a root that falls back is rescanned.
std::string interval_text(std::chrono::milliseconds interval) {
  // Whole minutes are told as minutes, anything else as seconds: 600 s gives "10 分钟" and 90 s
  // gives "90 秒". Fractions are cut off, and the floor of 1 keeps 500 ms from reading as "0 秒".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + " 分钟";
  return std::to_string(std::max<long long>(seconds, 1)) + " 秒";
}

// Why a root is rescanned, each told once per root.
enum class Fallback { none, cannot_watch, network, missing };

}  // namespace

struct SyncTrigger::Impl {
  // One root and what the session knows of it.
  struct Root {
    explicit Root(WatchedRoot watched) : watched(std::move(watched)) {}
    WatchedRoot watched;
    Fallback fallback = Fallback::none;  // guarded by the mutex
    bool baseline_due = false;           // guarded by the mutex
    std::vector<Fallback> told;          // guarded by the mutex
  };

  Impl(WatchSettings watch_settings, std::function<void(const std::string&)> notice_sink,
       std::unique_ptr<platform::FolderWatcher> folder_watcher)
      : settings(std::move(watch_settings)),
        notice(std::move(notice_sink)),
        watcher(std::move(folder_watcher)),
        exclude(settings.exclude),
        formats(settings.formats == "all" ? PhotoFormats::ALL : PhotoFormats::STANDARD),
        settling(settings.settle) {
    // The roots are given the address of the member `exclude`, which is declared before them and
    // so is built earlier and destroyed later than they are.
    for (const std::string& root : settings.roots)
      roots.emplace_back(WatchedRoot(root, &exclude, formats));
  }

  ~Impl() {
    {
      // closing is set before the wake, so the event thread finds it set when wait() returns and
      // leaves its loop. The join has to end before the members that thread uses are destroyed.
      std::lock_guard lock(mutex);
      closing = true;
    }
    watcher->wake();
    if (events_thread.joinable()) events_thread.join();
  }

  void start();
  void watch(Root& root);
  void fall_back(Root& root, Fallback why, WatchResult result);
  void watch_events();
  void handle(const FolderEvent& event);
  Root* root_taking(const fs::path& path);
  Root* root_entering(const fs::path& folder);
  Root* root_watching(const fs::path& folder);
  std::optional<std::string> settle(std::unique_lock<std::mutex>& lock);
  void rescan(std::unique_lock<std::mutex>& lock);
  bool any_fallback() const;
  std::optional<Clock::time_point> next_wake() const;

  // The initialisers of exclude, formats and settling read this member, so it must stay declared
  // ahead of them.
  const WatchSettings settings;
  const std::function<void(const std::string&)> notice;
  const std::unique_ptr<platform::FolderWatcher> watcher;
  const ExcludePatterns exclude;
  const PhotoFormats formats;

  // Guards what the comments say and all below; never held across a scan,
  // a look at a file, a watch being set or a notice.
  std::mutex mutex;
  std::condition_variable changed;
  Settling settling;
  std::vector<Root> roots;             // the list itself never changes after the start
  std::optional<std::string> asked;    // by sync_now
  std::optional<std::string> recheck;  // why everything is synced after the settle
  Clock::time_point next_rescan;
  bool limit_told = false;
  bool closing = false;
  std::thread events_thread;
};

void SyncTrigger::Impl::start() {
  // Runs before the event thread exists, so notices about roots that cannot be watched are given
  // while the constructor is still running.
  for (Root& root : roots) watch(root);
  next_rescan = Clock::now() + settings.fallback_rescan;
  events_thread = std::thread([this] { watch_events(); });
}

// Sets or renews the watch of `root`; a root that cannot be watched, or
// whose changes elsewhere send no events, falls back to rescans.
void SyncTrigger::Impl::watch(Root& root) {
  const WatchResult result = root.watched.watch(*watcher);
  if (result == WatchResult::watching) {
    // The watch stays set, so events that do arrive are still handled; the rescans come on top of
    // it.
    if (root.watched.on_network_file_system()) {
      fall_back(root, Fallback::network, result);
      return;
    }
    std::lock_guard lock(mutex);
    root.fallback = Fallback::none;
    return;
  }
  fall_back(root, result == WatchResult::missing ? Fallback::missing : Fallback::cannot_watch,
            result);
}

void SyncTrigger::Impl::fall_back(Root& root, Fallback why, WatchResult result) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex);
    // Only the step from no fallback into one asks for a baseline. A root that goes from missing
    // to cannot_watch keeps its earlier signatures, so its next rescan can still report
    // differences.
    if (root.fallback == Fallback::none) root.baseline_due = true;
    root.fallback = why;
    // Told once for the whole session, however many roots hit the limit, whereas the lines below
    // are told once per root and reason.
    if (result == WatchResult::limit_reached && !limit_told) {
      limit_told = true;
      lines.push_back(LIMIT_REACHED);
    }
    if (std::find(root.told.begin(), root.told.end(), why) == root.told.end()) {
      root.told.push_back(why);
      const std::string every = RESCAN_HEAD + interval_text(settings.fallback_rescan) + RESCAN_TAIL;
      const std::string& name = root.watched.name();
      if (why == Fallback::network) lines.push_back(NETWORK_HEAD + name + NETWORK_TAIL + every);
      if (why == Fallback::missing) lines.push_back(MISSING_HEAD + name + MISSING_TAIL + every);
      if (why == Fallback::cannot_watch)
        lines.push_back(CANNOT_WATCH_HEAD + name + CANNOT_WATCH_TAIL + every);
    }
  }
  // Wakes wait_for_sync() so that it takes the baseline now or works out a new wake time.
  changed.notify_all();
  // Called with the mutex released, since a notice that called sync_now() would otherwise
  // deadlock. The call may come from the constructing thread, the event thread or the one in
  // wait_for_sync().
  for (const std::string& line : lines) {
    if (notice) notice(line);
  }
}

void SyncTrigger::Impl::watch_events() {
  for (;;) {
    const std::vector<FolderEvent> events = watcher->wait();
    {
      std::lock_guard lock(mutex);
      if (closing) return;
    }
    for (const FolderEvent& event : events) handle(event);
  }
}

void SyncTrigger::Impl::handle(const FolderEvent& event) {
  const Clock::time_point now = Clock::now();
  switch (event.kind) {
    case FolderEvent::Kind::file_changed:
    case FolderEvent::Kind::file_writing: {
      if (root_taking(event.path) == nullptr) {
        // Any other file written in a watched folder (the videos of a card
        // import) still means the folders are not quiet yet.
        if (root_entering(event.path.parent_path()) == nullptr) return;
        std::lock_guard lock(mutex);
        // No notify is needed: this only moves a deadline later. The waiter wakes at the old one,
        // finds the new one not yet reached and sleeps again.
        settling.touched(now);
        return;
      }
      if (event.kind == FolderEvent::Kind::file_writing) {
        std::lock_guard lock(mutex);
        settling.writing(event.path, now);
        break;
      }
      // Looked at before locking, as file access may be slow and must not hold up the other
      // thread.
      const std::optional<FileState> state = look_at(event.path);
      std::lock_guard lock(mutex);
      settling.finished(event.path, state, now);
      break;
    }
    case FolderEvent::Kind::folder_added: {
      const Root* root = root_entering(event.path);
      if (root == nullptr) return;
      // Photos may have landed before the folder's watch was set.
      std::vector<std::pair<fs::path, std::optional<FileState>>> found;
      for (fs::path& photo : root->watched.photos_in(event.path)) {
        std::optional<FileState> state = look_at(photo);
        found.emplace_back(std::move(photo), state);
      }
      std::lock_guard lock(mutex);
      settling.touched(now);
      // A photo that also sends its own event lands in the same map entry, so it is counted once.
      for (const auto& [photo, state] : found) settling.finished(photo, state, now);
      break;
    }
    case FolderEvent::Kind::watch_failed: {
      if (Root* root = root_entering(event.path))
        fall_back(*root, Fallback::cannot_watch, event.result);
      // fall_back() has already notified the waiter.
      return;
    }
    case FolderEvent::Kind::watch_gone: {
      Root* root = root_watching(event.path);
      if (root == nullptr) return;
      watch(*root);
      std::lock_guard lock(mutex);
      // watch() has just updated the fallback. A root that is now missing asks for no sync of
      // everything; the periodic rescans keep trying to watch it. The reason and the everything
      // flag are set under one lock, so settle() finds them together.
      if (root->fallback != Fallback::missing) {
        recheck = ROOT_REPLACED_HEAD + root->watched.name() + ROOT_REPLACED_TAIL;
        settling.everything(now);
      }
      break;
    }
    case FolderEvent::Kind::overflow: {
      // The lost events could belong to any root, so every watch is renewed before everything is
      // marked for checking.
      for (Root& root : roots) watch(root);
      std::lock_guard lock(mutex);
      recheck = EVENTS_LOST;
      settling.everything(now);
      break;
    }
  }
  changed.notify_all();
}

SyncTrigger::Impl::Root* SyncTrigger::Impl::root_taking(const fs::path& path) {
  for (Root& root : roots) {
    if (root.watched.takes(path)) return &root;
  }
  return nullptr;
}

SyncTrigger::Impl::Root* SyncTrigger::Impl::root_entering(const fs::path& folder) {
  for (Root& root : roots) {
    if (root.watched.enters(folder)) return &root;
  }
  return nullptr;
}

SyncTrigger::Impl::Root* SyncTrigger::Impl::root_watching(const fs::path& folder) {
  for (Root& root : roots) {
    if (root.watched.watched_folder() == folder) return &root;
  }
  return nullptr;
}

bool SyncTrigger::Impl::any_fallback() const {
  return std::any_of(roots.begin(), roots.end(),
                     [](const Root& root) { return root.fallback != Fallback::none; });
}

std::optional<Clock::time_point> SyncTrigger::Impl::next_wake() const {
  // The earlier of the two times wins: with a deadline in 5 s and a rescan in 10 minutes, the wake
  // is in 5 s. With neither, the result is nullopt and the waiter sleeps until notified.
  std::optional<Clock::time_point> wake = settling.deadline();
  if (any_fallback() && (!wake || next_rescan < *wake)) wake = next_rescan;
  return wake;
}

// At the settle deadline: looks at the waiting photos again, outside the
// lock. Returns the reason for a sync when they held still.
std::optional<std::string> SyncTrigger::Impl::settle(std::unique_lock<std::mutex>& lock) {
  const std::vector<fs::path> waiting = settling.waiting();
  // Taken before the first look, so that an event stamped during the looks is later than it and
  // makes confirm() refuse.
  const Clock::time_point looked_from = Clock::now();
  lock.unlock();
  std::map<fs::path, std::optional<FileState>> looks;
  for (const fs::path& photo : waiting) looks.emplace(photo, look_at(photo));
  lock.lock();
  const auto settled = settling.confirm(looks, looked_from, Clock::now(), MIN_PHOTO_BYTES);
  if (!settled) return std::nullopt;
  // Taken only after confirm() has succeeded; an unsettled round leaves the reason in place for
  // the next one.
  std::optional<std::string> why = std::exchange(recheck, std::nullopt);
  if (settled->everything && why) return why;
  // The photos that waited are gone or below the minimum size, so there is nothing to sync.
  if (settled->photos == 0) return std::nullopt;
  return CHANGES_HEAD + std::to_string(settled->photos) + CHANGES_TAIL;
}

// Rescans every root that falls back, outside the lock, and hands what
// changed to the settling: a rescan that finds nothing changes nothing.
void SyncTrigger::Impl::rescan(std::unique_lock<std::mutex>& lock) {
  struct Due {
    Root* root;
    Fallback why;
    bool baseline_only;  // the first rescan only takes the signatures
  };
  std::vector<Due> due;
  // One root that needs its baseline brings along all others in a fallback. Their reasons are
  // copied here because watch() may change them once the lock is released; the pointers stay good
  // because the list is fixed.
  for (Root& root : roots) {
    if (root.fallback != Fallback::none)
      due.push_back({&root, root.fallback, std::exchange(root.baseline_due, false)});
  }
  // Counted from the start of the rescan, and moved on for a baseline too.
  next_rescan = Clock::now() + settings.fallback_rescan;
  lock.unlock();
  std::vector<std::pair<fs::path, std::optional<FileState>>> found;
  for (const Due& next : due) {
    // A root that came back, or a watch limit raised, is watched again.
    if (next.why != Fallback::network) watch(*next.root);
    // Runs even if the root has just become watched again, to find what changed while it was not.
    // With the watch set first, a photo landing during the rescan can still send an event.
    std::vector<fs::path> changed_photos = next.root->watched.rescan();
    if (next.baseline_only) continue;
    for (fs::path& photo : changed_photos) {
      std::optional<FileState> state = look_at(photo);
      found.emplace_back(std::move(photo), state);
    }
  }
  lock.lock();
  const Clock::time_point now = Clock::now();
  // No notify here: the caller is the waiting thread itself, which goes round its loop and reads
  // the new deadline.
  for (const auto& [photo, state] : found) settling.finished(photo, state, now);
}

SyncTrigger::SyncTrigger(WatchSettings settings, std::function<void(const std::string&)> notice)
    : SyncTrigger(std::move(settings), std::move(notice), platform::make_folder_watcher()) {}

SyncTrigger::SyncTrigger(WatchSettings settings, std::function<void(const std::string&)> notice,
                         std::unique_ptr<platform::FolderWatcher> watcher)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(notice), std::move(watcher))) {
  impl_->start();
}

SyncTrigger::~SyncTrigger() = default;

std::optional<std::string> SyncTrigger::wait_for_sync(const StopToken& stop) {
  Impl& impl = *impl_;
  // The callback takes the mutex so that a stop cannot slip in between the check of requested()
  // and the wait, where its notify would be lost. `wake` is made before `lock` and so destroyed
  // after it, which means the mutex is free if a callback is still running at the end.
  StopToken::Callback wake(stop, [&impl] {
    std::lock_guard lock(impl.mutex);
    impl.changed.notify_all();
  });
  std::unique_lock lock(impl.mutex);
  for (;;) {
    // The order of the checks sets the priority: a stop beats a request, and a request beats
    // rescans and settling. Each pass starts from the top, because rescan() and settle() release
    // the lock and anything may have changed meanwhile.
    if (stop.requested()) return std::nullopt;
    // Photos still settling are left untouched, so they can give a reason of their own later.
    if (impl.asked) return std::exchange(impl.asked, std::nullopt);
    const bool baseline_due = std::any_of(impl.roots.begin(), impl.roots.end(),
                                          [](const Impl::Root& root) { return root.baseline_due; });
    // A baseline does not wait for next_rescan, since changes made before it is taken cannot be
    // told apart from the old state.
    if (baseline_due || (impl.any_fallback() && Clock::now() >= impl.next_rescan)) {
      impl.rescan(lock);
      continue;
    }
    const std::optional<Clock::time_point> deadline = impl.settling.deadline();
    if (deadline && Clock::now() >= *deadline) {
      if (std::optional<std::string> reason = impl.settle(lock)) return reason;
      continue;
    }
    // A wake without cause does no harm, as the loop checks every condition again.
    if (const std::optional<Clock::time_point> wake_at = impl.next_wake())
      impl.changed.wait_until(lock, *wake_at);
    else
      impl.changed.wait(lock);
  }
}

void SyncTrigger::sync_now(std::string reason) {
  {
    std::lock_guard lock(impl_->mutex);
    // There is a single slot: two requests made before the waiter returns become one sync, with
    // the later reason.
    impl_->asked = std::move(reason);
  }
  impl_->changed.notify_all();
}

}  // namespace tarvimo
