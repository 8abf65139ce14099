/*
 * Runs a SyncTrigger over real temporary folders with short times and checks when wait_for_sync
 * returns, which reason text it gives and when it must stay silent. The trigger is built before
 * the changes under test, so whatever already lies in a root at that moment counts as known and
 * only later arrivals are reported. Waiting goes through wait_at_most, which turns a missing
 * return into an empty result instead of a hang. Where a test needs refused watches or a
 * lost-events report, SeamWatcher stands between the trigger and the real watcher, and Notices
 * collects the messages given along the way.
 */
#include "tarvimo_sync/watch/sync_trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "tarvimo_sync/platform/folder_watcher.h"
#include "tarvimo_sync/scanner.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;
using testing::write_file;

// The other times are multiples of this one: writes 150 ms apart must keep the folders busy,
// pauses of 900 ms must outlast the settle, and 1200 ms of silence proves that nothing is coming.
constexpr auto SETTLE = 300ms;

// Only name and size make this a photo to the trigger: the bytes are no image, and the same
// content under notes.txt is expected to start nothing.
void make_photo(const fs::path& path) { write_file(path, std::string(MIN_PHOTO_BYTES + 10, 'x')); }

// The system's watcher with failures and lost events put in by the test.
class SeamWatcher final : public platform::FolderWatcher {
 public:
  explicit SeamWatcher(std::function<bool(const fs::path&)> refuse)
      : real_(platform::make_folder_watcher()), refuse_(std::move(refuse)) {}

  platform::WatchResult watch_tree(const fs::path& top,
                                   const platform::FolderFilter& enter) override {
    // An empty function is allowed and refuses nothing; calling it unchecked would throw
    // std::bad_function_call. A refused tree never reaches the real watcher, so no events come
    // from it.
    if (refuse_ && refuse_(top)) return platform::WatchResult::limit_reached;
    return real_->watch_tree(top, enter);
  }

  std::vector<platform::FolderEvent> wait() override {
    // The real wait may block, so it runs before the mutex is taken; holding the lock here would
    // keep inject() from ever adding the event that is to end the wait.
    std::vector<platform::FolderEvent> events = real_->wait();
    std::lock_guard lock(mutex_);
    events.insert(events.end(), injected_.begin(), injected_.end());
    injected_.clear();
    return events;
  }

  void wake() override { real_->wake(); }

  // The event is queued before the wake, so the wait() that the wake ends finds it. The inner
  // block releases the mutex first, so the woken thread does not run into a held lock.
  void inject(platform::FolderEvent event) {
    {
      std::lock_guard lock(mutex_);
      injected_.push_back(std::move(event));
    }
    real_->wake();
  }

 private:
  std::unique_ptr<platform::FolderWatcher> real_;
  std::function<bool(const fs::path&)> refuse_;
  std::mutex mutex_;
  std::vector<platform::FolderEvent> injected_;
};

// The notices, kept from whatever thread gives them.
class Notices {
 public:
  // The returned function keeps a pointer to this object, so the Notices must outlive the trigger;
  // the tests declare it first and it is therefore destroyed last.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Counts lines, not occurrences: a line holding the piece twice adds one. The lock is taken
  // inside lines(), so it must not be held here, as std::mutex cannot be locked twice by one
  // thread.
  size_t count_containing(const std::string& piece) const {
    size_t count = 0;
    for (const std::string& line : lines()) count += line.find(piece) != std::string::npos;
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// wait_for_sync, given up after `limit` through its stop token.
std::optional<std::string> wait_at_most(SyncTrigger& trigger, std::chrono::milliseconds limit) {
  StopToken stop;
  std::thread timer([&] {
    // A false result means the limit passed without a request, so the timer makes the request
    // itself and the wait below returns empty.
    if (!stop.wait_for(limit)) stop.request();
  });
  std::optional<std::string> reason = trigger.wait_for_sync(stop);
  // Releases the timer when the trigger returned first; without this the join would last the whole
  // limit, up to 20 s for a reason that came at once.
  stop.request();
  timer.join();
  return reason;
}

constexpr auto LONG_ENOUGH = 20s;         // for what must come
constexpr auto QUIET_PROOF = 4 * SETTLE;  // for what must not

WatchSettings settings_for(const std::vector<fs::path>& roots) {
  WatchSettings settings;
  for (const fs::path& root : roots) settings.roots.push_back(root.string());
  settings.settle = SETTLE;
  // Short enough for several rescans to fit into QUIET_PROOF, so a rescan that wrongly reported
  // known photos would show up there.
  settings.fallback_rescan = 200ms;
  return settings;
}

TEST(SyncTrigger, APhotoCopiedInSlowlyIsReportedOnceAfterItSettles) {
  TempDir dir;
  SyncTrigger trigger(settings_for({dir.path()}), nullptr);
  std::atomic<Clock::rep> closed_at{0};
  std::thread copier([&] {
    std::ofstream out(dir / "slow.jpg", std::ios::binary);
    const std::string chunk(8000, 'x');
    for (int i = 0; i < 5; ++i) {
      // The flush makes each chunk reach the file as a write of its own instead of staying in the
      // stream's buffer until the close.
      out << chunk << std::flush;
      // Long enough for two looks at the settle deadline to agree: only
      // the open file holds the sync back.
      std::this_thread::sleep_for(SETTLE * 3);
    }
    out.close();
    closed_at = Clock::now().time_since_epoch().count();
  });
  const std::optional<std::string> reason = wait_at_most(trigger, LONG_ENOUGH);
  // Taken before the join: waiting for the copier first would push this time past the close and
  // hide a return that came too early.
  const Clock::time_point returned = Clock::now();
  copier.join();
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "发现变化（1 张照片）");
  EXPECT_GE(returned, Clock::time_point(Clock::duration(closed_at.load())) + SETTLE);
  EXPECT_FALSE(wait_at_most(trigger, QUIET_PROOF)) << "reported twice";
}

TEST(SyncTrigger, OtherFilesBeingWrittenKeepTheFoldersFromBeingQuiet) {
  TempDir dir;
  SyncTrigger trigger(settings_for({dir.path()}), nullptr);
  std::atomic<Clock::rep> last_write{0};
  std::thread importer([&] {
    make_photo(dir / "a.jpg");
    for (int i = 0; i < 6; ++i) {  // the video of a card import, written on
      std::this_thread::sleep_for(SETTLE / 2);
      // The temporary stream closes at the end of the statement, so no file stays open between
      // writes. What holds the sync back is the activity alone: six writes 150 ms apart, none
      // leaving a full 300 ms of quiet.
      std::ofstream(dir / "clip.mov", std::ios::binary | std::ios::app) << std::string(4096, 'v');
      last_write = Clock::now().time_since_epoch().count();
    }
  });
  const std::optional<std::string> reason = wait_at_most(trigger, LONG_ENOUGH);
  const Clock::time_point returned = Clock::now();
  importer.join();
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "发现变化（1 张照片）");
  EXPECT_GE(returned, Clock::time_point(Clock::duration(last_write.load())) + SETTLE);
}

TEST(SyncTrigger, ANewNestedFolderAndAPhotoMovedInAreSeen) {
  TempDir dir, outside;
  fs::create_directory(dir / "root");
  make_photo(outside / "moved.jpg");
  SyncTrigger trigger(settings_for({dir / "root"}), nullptr);
  // Landed before the new folders' watches could be set.
  fs::create_directories(dir / "root" / "2024" / "trip");
  make_photo(dir / "root" / "2024" / "trip" / "a.jpg");
  // A rename brings the photo in complete, with no write or close inside the root, so it has to be
  // noticed as a move.
  fs::rename(outside / "moved.jpg", dir / "root" / "moved.jpg");
  const std::optional<std::string> reason = wait_at_most(trigger, LONG_ENOUGH);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "发现变化（2 张照片）");
  // The new folder is watched from now on.
  make_photo(dir / "root" / "2024" / "trip" / "b.jpg");
  EXPECT_EQ(wait_at_most(trigger, LONG_ENOUGH), "发现变化（1 张照片）");
}

TEST(SyncTrigger, WhatTheScanLeavesOutStartsNoSync) {
  TempDir dir;
  // A folder with a photo's name: neither it nor what lies in it may count.
  fs::create_directories(dir / "@eaDir" / "x.jpg");
  fs::create_directories(dir / "private");
  WatchSettings settings = settings_for({dir.path()});
  settings.exclude = {"private"};
  SyncTrigger trigger(settings, nullptr);
  make_photo(dir / "@eaDir" / "x.jpg" / "SYNOPHOTO_THUMB_XL.jpg");
  make_photo(dir / "private" / "a.jpg");
  make_photo(dir / "notes.txt");
  // Made after the trigger, unlike the two folders above, so the exclusion must also hold for
  // folders that appear while watching.
  fs::create_directories(dir / "#recycle" / "old");
  make_photo(dir / "#recycle" / "old" / "b.jpg");
  EXPECT_FALSE(wait_at_most(trigger, QUIET_PROOF));
}

TEST(SyncTrigger, ChangesDuringASyncGiveOneMoreReturnAfterIt) {
  TempDir dir;
  SyncTrigger trigger(settings_for({dir.path()}), nullptr);
  make_photo(dir / "a.jpg");
  ASSERT_EQ(wait_at_most(trigger, LONG_ENOUGH), "发现变化（1 张照片）");
  // The caller is syncing now, not waiting.
  make_photo(dir / "b.jpg");
  make_photo(dir / "c.jpg");
  // Both photos made between the waits are kept and merged into one return; a.jpg was reported
  // before and is not counted again.
  EXPECT_EQ(wait_at_most(trigger, LONG_ENOUGH), "发现变化（2 张照片）");
  EXPECT_FALSE(wait_at_most(trigger, QUIET_PROOF));
}

TEST(SyncTrigger, SyncNowAndStopEndTheWait) {
  TempDir dir;
  SyncTrigger trigger(settings_for({dir.path()}), nullptr);
  std::thread asker([&] { trigger.sync_now("立即同步"); });
  EXPECT_EQ(wait_at_most(trigger, LONG_ENOUGH), "立即同步");
  asker.join();
  StopToken stop;
  stop.request();
  // The stop was requested beforehand, so the wait must return empty at once; no timer guards this
  // call.
  EXPECT_FALSE(trigger.wait_for_sync(stop));
}

TEST(SyncTrigger, ARenamedRootLeadsToARescan) {
  TempDir dir;
  fs::create_directory(dir / "root");
  fs::create_directory(dir / "replacement");
  make_photo(dir / "replacement" / "a.jpg");
  SyncTrigger trigger(settings_for({dir / "root"}), nullptr);
  fs::rename(dir / "root", dir / "old");
  // The path now names another folder whose photo was there before the move, so no event of its
  // own announces a.jpg.
  fs::rename(dir / "replacement", dir / "root");
  const std::optional<std::string> reason = wait_at_most(trigger, LONG_ENOUGH);
  ASSERT_TRUE(reason);
  // Seen as the root's replacement, or by the rescan of a root gone missing.
  EXPECT_TRUE(*reason == "照片目录「" + (dir / "root").string() + "」被移动或替换过，重新检查" ||
              *reason == "发现变化（1 张照片）")
      << *reason;
  // Watched again afterwards.
  make_photo(dir / "root" / "b.jpg");
  EXPECT_EQ(wait_at_most(trigger, LONG_ENOUGH), "发现变化（1 张照片）");
}

TEST(SyncTrigger, AQueueOverflowLeadsToARescanOfEverything) {
  TempDir dir;
  auto watcher = std::make_unique<SeamWatcher>(nullptr);
  // Taken before the pointer is moved away. The object itself stays in place, owned by the
  // trigger, so the reference holds for as long as the trigger does.
  SeamWatcher& seam = *watcher;
  SyncTrigger trigger(settings_for({dir.path()}), nullptr, std::move(watcher));
  seam.inject({platform::FolderEvent::Kind::overflow, {}});
  EXPECT_EQ(wait_at_most(trigger, LONG_ENOUGH), "文件夹变化太多，重新检查全部照片");
  EXPECT_FALSE(wait_at_most(trigger, QUIET_PROOF));
}

TEST(SyncTrigger, ARootThatCannotBeWatchedIsRescannedAndToldOnce) {
  TempDir dir;
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  make_photo(dir / "a" / "old.jpg");
  Notices notices;
  auto watcher = std::make_unique<SeamWatcher>([](const fs::path&) { return true; });
  SyncTrigger trigger(settings_for({dir / "a", dir / "b"}), notices.sink(), std::move(watcher));
  // One line on the system limit for both roots and one line for each root make the three lines
  // checked at the end.
  EXPECT_EQ(notices.count_containing("fs.inotify.max_user_watches"), 1u);
  EXPECT_EQ(notices.count_containing("无法监视照片目录「" + (dir / "a").string() + "」"), 1u);
  EXPECT_EQ(notices.count_containing("无法监视照片目录「" + (dir / "b").string() + "」"), 1u);
  // Rescans that find nothing new start no sync.
  EXPECT_FALSE(wait_at_most(trigger, QUIET_PROOF));
  // The real watcher was never given this root, so only the fallback rescan can find the photo.
  make_photo(dir / "b" / "new.jpg");
  EXPECT_EQ(wait_at_most(trigger, LONG_ENOUGH), "发现变化（1 张照片）");
  EXPECT_EQ(notices.lines().size(), 3u) << "told again";
}

TEST(SyncTrigger, AMissingRootIsLookedForUntilItComes) {
  TempDir dir;
  Notices notices;
  SyncTrigger trigger(settings_for({dir / "card"}), notices.sink());
  EXPECT_EQ(notices.count_containing("找不到照片目录「" + (dir / "card").string() + "」"), 1u);
  EXPECT_FALSE(wait_at_most(trigger, QUIET_PROOF));
  fs::create_directory(dir / "card");
  make_photo(dir / "card" / "a.jpg");
  EXPECT_EQ(wait_at_most(trigger, LONG_ENOUGH), "发现变化（1 张照片）");
  // Watched from then on.
  make_photo(dir / "card" / "b.jpg");
  EXPECT_EQ(wait_at_most(trigger, LONG_ENOUGH), "发现变化（1 张照片）");
}

TEST(SyncTrigger, ASinglePhotoRootIsWatchedByItsName) {
  TempDir dir;
  make_photo(dir / "one.jpg");
  SyncTrigger trigger(settings_for({dir / "one.jpg"}), nullptr);
  make_photo(dir / "other.jpg");
  EXPECT_FALSE(wait_at_most(trigger, QUIET_PROOF));
  // The replacement differs from the first photo in size as well as in content, 89 bytes longer.
  write_file(dir / "one.jpg", std::string(MIN_PHOTO_BYTES + 99, 'y'));
  EXPECT_EQ(wait_at_most(trigger, LONG_ENOUGH), "发现变化（1 张照片）");
}

}  // namespace
}  // namespace tarvimo
