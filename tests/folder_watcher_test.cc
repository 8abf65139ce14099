// The platform's folder watcher on a temporary tree, written to run alike
// on Linux (inotify) and, cross-built, on Windows (ReadDirectoryChangesW).
#include "tarvimo_sync/platform/folder_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using platform::FolderEvent;
using platform::WatchResult;
using testing::TempDir;
using testing::write_file;

// Collects the watcher's events on a thread of its own until `done` says
// enough, or a generous limit passes.
std::vector<FolderEvent> collect_until(
    platform::FolderWatcher& watcher,
    const std::function<bool(const std::vector<FolderEvent>&)>& done,
    const std::function<void()>& act) {
  // Atomic because the calling thread sets it while the collecting thread reads it.
  std::atomic<bool> give_up{false};
  auto collected = std::async(std::launch::async, [&] {
    std::vector<FolderEvent> events;
    // The condition is tested before each wait, so no further wait() is entered once the wanted
    // events have come. One wait may return several events, and all of them are kept, including
    // those after the wanted one.
    while (!done(events) && !give_up) {
      for (FolderEvent& event : watcher.wait()) events.push_back(std::move(event));
    }
    return events;
  });
  // Runs on the calling thread while the collector may already be waiting. Callers set up the
  // watch first, so a change made before the collector's first wait() still falls under it.
  act();
  if (collected.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // The flag has to be set before the wake. The other way round, the collector could return from
    // wait(), find the flag still false and go back into a wait that nothing ends.
    give_up = true;
    watcher.wake();
  }
  // After a timeout this holds whatever arrived, perhaps without the awaited event. That is why
  // the tests check the events again afterwards.
  return collected.get();
}

// Paths are compared by their text after normalising, so "a/./b" equals "a/b". The disk is not
// consulted, which lets this work for a path that has since been moved away.
bool has(const std::vector<FolderEvent>& events, FolderEvent::Kind kind, const fs::path& path) {
  return std::any_of(events.begin(), events.end(), [&](const FolderEvent& event) {
    return event.kind == kind && fs::path(event.path).lexically_normal() == path.lexically_normal();
  });
}

TEST(FolderWatcher, ReportsFilesWrittenAndFoldersAddedBelowATree) {
  TempDir dir;
  auto watcher = platform::make_folder_watcher();
  ASSERT_EQ(watcher->watch_tree(dir.path(), [](const fs::path&) { return true; }),
            WatchResult::watching);
  const auto events = collect_until(
      *watcher,
      [&](const std::vector<FolderEvent>& got) {
        return has(got, FolderEvent::Kind::file_changed, dir / "a.jpg") &&
               has(got, FolderEvent::Kind::folder_added, dir / "new");
      },
      [&] {
        write_file(dir / "a.jpg", "photo");
        fs::create_directory(dir / "new");
      });
  EXPECT_TRUE(has(events, FolderEvent::Kind::file_changed, dir / "a.jpg"));
  // Fatal, unlike the check above, because the second half relies on the new folder being watched.
  ASSERT_TRUE(has(events, FolderEvent::Kind::folder_added, dir / "new"));
  // Reported as added once it is watched: what lands in it now is seen.
  const auto later = collect_until(
      *watcher,
      [&](const std::vector<FolderEvent>& got) {
        return has(got, FolderEvent::Kind::file_changed, dir / "new" / "b.jpg");
      },
      [&] { write_file(dir / "new" / "b.jpg", "photo"); });
  EXPECT_TRUE(has(later, FolderEvent::Kind::file_changed, dir / "new" / "b.jpg"));
}

// Both folders exist before the watch starts, so no folder_added event can lead the watcher to
// them. It has to cover "deeper", two levels down, from the start.
TEST(FolderWatcher, ReportsFilesInFoldersThatWereThereBefore) {
  TempDir dir;
  fs::create_directories(dir / "old" / "deeper");
  auto watcher = platform::make_folder_watcher();
  ASSERT_EQ(watcher->watch_tree(dir.path(), [](const fs::path&) { return true; }),
            WatchResult::watching);
  const auto events = collect_until(
      *watcher,
      [&](const std::vector<FolderEvent>& got) {
        return has(got, FolderEvent::Kind::file_changed, dir / "old" / "deeper" / "a.jpg");
      },
      [&] { write_file(dir / "old" / "deeper" / "a.jpg", "photo"); });
  EXPECT_TRUE(has(events, FolderEvent::Kind::file_changed, dir / "old" / "deeper" / "a.jpg"));
}

// The file is complete before it arrives and the rename writes no data to it, so a watcher that
// reported only writes would miss it. The test needs both temporary folders on one file system,
// since a rename cannot cross between two.
TEST(FolderWatcher, AFileMovedInIsReported) {
  TempDir dir, outside;
  write_file(outside / "c.jpg", "photo");
  auto watcher = platform::make_folder_watcher();
  ASSERT_EQ(watcher->watch_tree(dir.path(), nullptr), WatchResult::watching);
  const auto events = collect_until(
      *watcher,
      [&](const std::vector<FolderEvent>& got) {
        return has(got, FolderEvent::Kind::file_changed, dir / "c.jpg");
      },
      [&] { fs::rename(outside / "c.jpg", dir / "c.jpg"); });
  EXPECT_TRUE(has(events, FolderEvent::Kind::file_changed, dir / "c.jpg"));
}

TEST(FolderWatcher, WakeEndsAWaitWithNoEventsAndAMissingFolderIsSaid) {
  TempDir dir;
  auto watcher = platform::make_folder_watcher();
  // A missing folder is a result, not an exception, and the same watcher can still be waited on
  // and woken below.
  EXPECT_EQ(watcher->watch_tree(dir / "absent", nullptr), WatchResult::missing);
  auto waited = std::async(std::launch::async, [&] { return watcher->wait(); });
  // The other thread may not have reached wait() yet. The wake must then be remembered until it
  // does, or the wait would have nothing to end it.
  watcher->wake();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(waited.get().empty());
}

#ifndef _WIN32
// inotify watches folder by folder: a folder the filter refuses is never
// watched. (Windows watches the whole subtree and leaves filtering to the
// receiver.)
TEST(FolderWatcher, ARefusedFolderIsNotWatched) {
  TempDir dir;
  fs::create_directory(dir / "skipped");
  auto watcher = platform::make_folder_watcher();
  ASSERT_EQ(watcher->watch_tree(
                dir.path(), [](const fs::path& folder) { return folder.filename() != "skipped"; }),
            WatchResult::watching);
  // The absence of an event can't be waited for, so after.jpg serves as a marker. It is written
  // after skipped/x.jpg, and inotify delivers events in order, so once the marker is seen an event
  // for x.jpg would already have been collected.
  const auto events = collect_until(
      *watcher,
      [&](const std::vector<FolderEvent>& got) {
        return has(got, FolderEvent::Kind::file_changed, dir / "after.jpg");
      },
      [&] {
        write_file(dir / "skipped" / "x.jpg", "photo");
        write_file(dir / "after.jpg", "photo");
      });
  EXPECT_FALSE(has(events, FolderEvent::Kind::file_changed, dir / "skipped" / "x.jpg"));
  EXPECT_TRUE(has(events, FolderEvent::Kind::file_changed, dir / "after.jpg"));
}

// Only "top" is watched, not its parent, so the news of the move must come from the watch on the
// folder itself. The event carries the path the folder had when the watch was set, not its new
// one.
TEST(FolderWatcher, ATreeWhoseTopIsMovedAwayIsGone) {
  TempDir dir;
  fs::create_directory(dir / "top");
  auto watcher = platform::make_folder_watcher();
  ASSERT_EQ(watcher->watch_tree(dir / "top", nullptr), WatchResult::watching);
  const auto events = collect_until(
      *watcher,
      [&](const std::vector<FolderEvent>& got) {
        return has(got, FolderEvent::Kind::watch_gone, dir / "top");
      },
      [&] { fs::rename(dir / "top", dir / "elsewhere"); });
  EXPECT_TRUE(has(events, FolderEvent::Kind::watch_gone, dir / "top"));
}
#endif

}  // namespace
}  // namespace tarvimo
