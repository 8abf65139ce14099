// Disk faults during real runs: a progress file's folder that fills up or
// is read-only, and a photo folder that goes away halfway. The folders are
// small tmpfs mounts made by the test (skipped when it may not mount). Each
// fault must end the run with one Chinese sentence naming the file or
// folder the user knows, and nothing may stand as synced that the service
// lacks.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/progress_journal.h"
#include "tarvimo_sync/syncer.h"
#include "tests/support/local_archive.h"
#include "tests/support/test_photos.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::LocalArchive;
using testing::LocalArchiveOptions;
using testing::TempDir;

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// A tmpfs of `size` (mount's "size=" option) over the folder `at`, made for
// one test and detached at its end.
class Tmpfs {
 public:
  Tmpfs(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    error_ = errno;
  }
  ~Tmpfs() { detach(); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  std::string why_not() const {
    return "cannot mount a tmpfs (" + std::string(std::strerror(error_)) +
           "): disk faults need root";
  }
  void make_read_only() const {
    ASSERT_EQ(::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }
  // Lazily, as a desktop does when a disk is pulled while files are open.
  void detach() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

class DiskFaults : public ::testing::Test {
 protected:
  DiskFaults() : archive_(LocalArchiveOptions().plain_http()) {}

  std::vector<std::string> argv(const fs::path& state) const {
    return {testing::sync_binary().string(),
            "--api",
            archive_.api(),
            "--user",
            LocalArchive::USERNAME,
            "--pass",
            LocalArchive::PASSWORD,
            "--classify",
            "folder",
            "--state",
            state.string(),
            "--dir",
            (dir_ / "photos").string()};
  }

  // The progress as the next run would find it: the file with its journals.
  static ProgressState stored(const fs::path& state) {
    ProgressState progress = load_state(state);
    replay_journals(state, progress);
    return progress;
  }

  // Every photo recorded as synced is at the service, and no photo is
  // recorded as failed; returns how many are recorded.
  size_t check_nothing_synced_that_the_service_lacks(const fs::path& state) const {
    std::set<std::string> at_service;
    for (const Json& record : archive_.records()) at_service.insert(record["local_id"]);
    const Json items = stored(state).items.to_json();
    for (const auto& [id, item] : items.items()) {
      EXPECT_EQ(item.value("ok", false), true) << id << " " << item.dump();
      EXPECT_TRUE(at_service.contains(id)) << id << " is recorded but not at the service";
    }
    return items.size();
  }

  TempDir dir_;
  LocalArchive archive_;
};

TEST_F(DiskFaults, AFullDiskAtABatchEndsTheRunNamingTheProgressFile) {
  // Sixteen pages: the id cache of 300 photos, written before the uploads,
  // takes about nine, the progress file with the first item one or two; the
  // journal fills the rest after some hundred photos, well before the last.
  Tmpfs disk(dir_ / "state", "64k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  testing::write_photos(dir_ / "photos", 300);
  const fs::path state = dir_ / "state" / "p.json";

  const auto run = testing::run_process(argv(state), archive_.env());
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "\n出错了：磁盘空间不足，无法写入进度文件 " + path_to_utf8(state) +
                                    "（Errno 28）\n"))
      << run.out;
  for (const char* inner : {".journal", ".tmp", ".lock", "No space", "[Errno"}) {
    EXPECT_FALSE(contains(run.out, inner)) << inner << " in\n" << run.out;
  }
  // It happened mid-run: some photos were sent and recorded, not all.
  const size_t recorded = check_nothing_synced_that_the_service_lacks(state);
  EXPECT_GT(recorded, 0u);
  EXPECT_LT(archive_.records().size(), 300u);
}

TEST_F(DiskFaults, AReadOnlyProgressFolderEndsTheRunBeforeAnyRequest) {
  Tmpfs disk(dir_ / "state", "1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  testing::write_photos(dir_ / "photos", 3);
  const fs::path state = dir_ / "state" / "p.json";
  ASSERT_EQ(testing::run_process(argv(state), archive_.env()).status, 0);
  const std::string before = testing::read_file(state);
  const size_t requests_before = archive_.requests().size();

  disk.make_read_only();
  testing::write_photos(dir_ / "photos", 2, 3);
  const auto run = testing::run_process(argv(state), archive_.env());
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_TRUE(run.out.starts_with("\n出错了：所在的磁盘是只读的，无法写入进度文件 " +
                                  path_to_utf8(state) + "（Errno 30）\n"))
      << run.out;
  EXPECT_EQ(archive_.requests().size(), requests_before);
  EXPECT_EQ(testing::read_file(state), before);
}

// A photo folder that goes away during the uploads, in the test's process
// so that it goes right after the first batch.
class VanishingRoot : public DiskFaults {
 protected:
  RunSettings settings(const std::function<void()>& after_first_batch) {
    RunSettings s;
    s.api = archive_.api();
    s.dirs = {photos_.string()};
    s.username = LocalArchive::USERNAME;
    s.password = LocalArchive::PASSWORD;
    s.classify = "folder";
    s.state_file = state_.string();
    s.progress_cb = [after_first_batch](long done, long, const std::string&) {
      if (done == 8) after_first_batch();
    };
    return s;
  }

  // The run, which gives up its progress file when it ends.
  static void expect_run_ends_without(const RunSettings& settings, const fs::path& root) {
    Syncer syncer(settings);
    try {
      syncer.run();
      ADD_FAILURE() << "the run went on without its folder";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "照片目录 " + path_to_utf8(root) +
                    " 在同步途中不见了（可能已被移走、拔出或卸载），"
                    "同步已停止；已同步的照片都已记下，下次同步会从这里继续");
    }
  }

  const fs::path photos_ = dir_ / "photos";
  const fs::path state_ = dir_ / "p.json";
  testing::LogCapture log_;
};

TEST_F(VanishingRoot, AFolderMovedAwayEndsTheRunAndTheNextRunGoesOn) {
  testing::write_photos(photos_, 40);
  expect_run_ends_without(settings([&] { fs::rename(photos_, dir_ / "moved"); }), photos_);
  EXPECT_FALSE(contains(log_.text(), "[失败]")) << log_.text();
  EXPECT_FALSE(contains(log_.text(), "同步完成")) << log_.text();
  const size_t recorded = check_nothing_synced_that_the_service_lacks(state_);
  EXPECT_GE(recorded, 8u);
  EXPECT_LT(recorded, 40u);

  fs::rename(dir_ / "moved", photos_);
  Syncer again(settings([] {}));
  const Stats stats = again.run();
  EXPECT_EQ(stats.failed, 0);
  EXPECT_EQ(static_cast<size_t>(stats.added), 40 - recorded);
  EXPECT_EQ(archive_.records().size(), 40u);
}

TEST_F(VanishingRoot, AnUnmountedFolderEndsTheRunEvenThoughItsMountPointStays) {
  Tmpfs disk(photos_, "16m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  testing::write_photos(photos_, 40);
  expect_run_ends_without(settings([&] { disk.detach(); }), photos_);
  ASSERT_TRUE(fs::is_directory(photos_));
  EXPECT_FALSE(contains(log_.text(), "[失败]")) << log_.text();
  EXPECT_GE(check_nothing_synced_that_the_service_lacks(state_), 8u);
}

// The control: photos deleted from a folder that stays are the photos'
// own failures, counted as ever, and the run goes to its end.
TEST_F(VanishingRoot, PhotosDeletedFromAFolderThatStaysAreCountedAsFailures) {
  // A folder's own files come before its subfolders': these are the last
  // batches, not yet read when the first batch ends.
  testing::write_photos(photos_, 30);
  testing::write_photos(photos_ / "later", 10, 30);
  Syncer syncer(settings([&] {
    for (const auto& entry : fs::directory_iterator(photos_ / "later")) fs::remove(entry.path());
  }));
  const Stats stats = syncer.run();
  EXPECT_EQ(stats.failed, 10);
  EXPECT_EQ(stats.added, 30);
  EXPECT_TRUE(contains(log_.text(), "同步完成")) << log_.text();
}

}  // namespace
}  // namespace tarvimo
