// End-to-end runs: the tarvimo_sync executable (and the Syncer where a test
// needs to reach inside a run) against the local archive service on
// loopback, over photos each test makes itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "tarvimo_sync/classify/categories.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/photo_identity.h"
#include "tarvimo_sync/progress_accounts.h"
#include "tarvimo_sync/progress_journal.h"
#include "tarvimo_sync/syncer.h"
#include "tests/support/local_archive.h"
#include "tests/support/test_photos.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

using testing::BackgroundProcess;
using testing::LocalArchive;
using testing::LocalArchiveOptions;
using testing::ProcessResult;
using testing::sync_binary;
using testing::TempDir;
using testing::write_photo;
using testing::write_photos;
namespace fs = std::filesystem;

// A final line without a line break is kept, and a closing line break adds no empty line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// The search resumes one byte after each hit, so overlapping hits count as well: "aa" occurs twice
// in "aaa".
long count_of(const std::string& text, const std::string& piece) {
  long n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

LocalArchiveOptions with_flags(std::vector<std::string> flags) {
  LocalArchiveOptions options;
  options.flags = std::move(flags);
  return options;
}

class SyncRun : public ::testing::Test {
 protected:
  explicit SyncRun(LocalArchiveOptions options = {}) : archive_(std::move(options)) {}

  // A run against the service with this test's progress file, photos
  // classified by their folders, signed in as the service's user unless
  // `extra` names an account itself.
  std::vector<std::string> sync_argv(const std::vector<std::string>& extra,
                                     bool with_account = true) const {
    std::vector<std::string> argv = {
        sync_binary().string(), "--api",      archive_.api(), "--state",
        state_file().string(),  "--classify", "folder"};
    if (with_account)
      argv.insert(argv.end(), {"--user", LocalArchive::USERNAME, "--pass", LocalArchive::PASSWORD});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  ProcessResult sync(const std::vector<std::string>& extra, bool with_account = true) {
    return testing::run_process(sync_argv(extra, with_account), archive_.env());
  }

  fs::path state_file() const { return dir_ / "state.json"; }
  // Parses the file afresh on each call, so it shows what the latest run left. It throws when the
  // file is missing; tests that expect no file check fs::exists instead.
  Json state() const { return parse_json(testing::read_file(state_file())); }

  TempDir dir_;
  LocalArchive archive_;
};

// The five runs build on each other through the progress file, so their order matters: first
// upload, plain repeat, one changed time, a forced run, and a run over one subfolder.
TEST_F(SyncRun, UploadsThenSkipsThenUpdatesWhatChanged) {
  const fs::path photos = dir_ / "photos";
  write_photos(photos / "风景", 2);
  // Starts at serial 2, because serials 0 and 1 are taken above and equal bytes would count as the
  // same photo.
  write_photos(photos / "night", 1, 2);
  testing::write_file(photos / "notes.jpg", std::string(30000, 'x'));  // not an image

  auto first = sync({"--dir", photos.string()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.out, "      登录成功：爱丽丝"));
  EXPECT_TRUE(
      contains(first.out, "      共发现 4 张照片\n      本次需处理 4 张（0 张此前已同步，跳过）"));
  EXPECT_TRUE(contains(first.out, "      识别方式：文件夹名匹配"));
  EXPECT_TRUE(contains(first.out, "  扫描 4 张 ｜ 新增 3 ｜ 更新 0 ｜ 跳过 0 ｜ 失败 1"));
  // Shares are taken of the three photos that succeeded, not of the four scanned: 2 / 3 = 66.7%.
  // The "night" folder is reported under 夜景.
  EXPECT_TRUE(contains(first.out, "    风景       2   66.7%  ██████████████████"));
  EXPECT_TRUE(contains(first.out, "    夜景       1   33.3%  █████████"));
  EXPECT_FALSE(contains(first.out, "[失败]"));  // an unreadable photo has no line of its own
  EXPECT_TRUE(contains(first.out, "现在打开 " + archive_.member_page() + " 就能看到它们了。"));
  EXPECT_EQ(archive_.records().size(), 3u);

  const Json items = state()["items"];
  ASSERT_EQ(items.size(), 4u);
  long ok = 0;
  for (const auto& [id, item] : items.items()) {
    // The keys are compared as a list, so their order in the file is part of what is checked. It
    // is not alphabetical, which means the entries must keep the order of insertion.
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    if (item["ok"].get<bool>()) {
      ++ok;
      EXPECT_EQ(keys, (std::vector<std::string>{"sig", "ok", "category", "name", "t"}));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"sig", "ok", "err"}));
      EXPECT_EQ(item["err"].get<std::string>().rfind("读图失败:", 0), 0u) << item.dump();
    }
  }
  EXPECT_EQ(ok, 3);

  // A photo recorded with ok false does not count as synced, so the repeat takes up that one and
  // skips the other three.
  auto second = sync({"--dir", photos.string()});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_TRUE(
      contains(second.out, "本次需处理 1 张（3 张此前已同步，跳过）"));  // the unreadable one again
  EXPECT_TRUE(
      contains(second.out, "    风景       2   66.7%"));  // skipped ones keep their category

  // Moves only the file time, an hour back. The bytes and so the content id stay, but the stored
  // signature no longer matches; the photo is therefore sent again and counted as an update, not
  // as new.
  fs::last_write_time(photos / "风景" / "p000.jpg",
                      fs::last_write_time(photos / "风景" / "p000.jpg") - std::chrono::hours(1));
  fs::remove(photos / "notes.jpg");
  auto third = sync({"--dir", photos.string()});
  EXPECT_TRUE(contains(third.out, "本次需处理 1 张（2 张此前已同步，跳过）")) << third.out;
  EXPECT_TRUE(contains(third.out, "新增 0 ｜ 更新 1 ｜ 跳过 2 ｜ 失败 0")) << third.out;

  // Forcing ignores the recorded success, yet the photos are known already, so all three count as
  // updates and none as new.
  auto forced = sync({"--dir", photos.string(), "--force"});
  EXPECT_TRUE(contains(forced.out, "本次需处理 3 张（0 张此前已同步，跳过）")) << forced.out;
  EXPECT_TRUE(contains(forced.out, "新增 0 ｜ 更新 3")) << forced.out;

  // Both photos of this folder are up to date, so nothing is sent, but the closing report is still
  // printed.
  auto nothing = sync({"--dir", (photos / "风景").string()});
  EXPECT_TRUE(contains(nothing.out, "\n全部照片都已经在Tarvimo上了，无需重复上传。\n"))
      << nothing.out;
  EXPECT_TRUE(contains(nothing.out, "  同步完成"));
}

// Goes through three states of the id cache: freshly written, out of date for one photo, and
// damaged. In each, the counts must come out as the photos themselves demand.
TEST_F(SyncRun, IdCacheBesideTheProgressFileNeverChangesWhatIsSent) {
  const fs::path photos = dir_ / "photos";
  write_photos(photos, 3);
  const fs::path ids = dir_ / "state.json.ids";
  ASSERT_EQ(sync({"--dir", photos.string()}).status, 0);
  const std::string cached = testing::read_file(ids);
  EXPECT_EQ(count_of(cached, "\n"), 4) << cached;  // its head and one line per photo
  EXPECT_EQ(cached.rfind("tarvimo-ids 1\n", 0), 0u);

  // Same size, new bytes and a new time: read again, sent as a new photo.
  const fs::path touched = photos / "p001.jpg";
  std::string bytes = testing::read_file(touched);
  // One bit of the compressed image inside the hashed first 64 KiB, away
  // from any marker: the photo still decodes, its content id changes.
  size_t at = 40000;
  while (bytes[at - 1] == '\xFF' || bytes[at] == '\xFF' || bytes[at] == '\xFE') ++at;
  // Flipping the lowest bit turns 0xFE into 0xFF, which starts a JPEG marker; that is why the
  // search passes over 0xFE as well as 0xFF. A byte right after 0xFF is also passed over, since it
  // would be read as part of a marker.
  bytes[at] = static_cast<char>(bytes[at] ^ 1);
  testing::write_file(touched, bytes);
  // The size is unchanged, so the time alone has to tell the cache that its entry is stale. A
  // whole hour makes the difference certain even if the rewrite falls within the clock's
  // resolution.
  fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::hours(1));
  auto touched_run = sync({"--dir", photos.string()});
  EXPECT_TRUE(contains(touched_run.out, "本次需处理 1 张（2 张此前已同步，跳过）"))
      << touched_run.out;
  EXPECT_TRUE(contains(touched_run.out, "新增 1 ｜ 更新 0")) << touched_run.out;
  // The changed photo has a new content id, so its record joins the old one instead of replacing
  // it: 3 + 1 = 4.
  EXPECT_EQ(archive_.records().size(), 4u);
  EXPECT_TRUE(contains(testing::read_file(ids), content_id(touched)));

  // A damaged cache is passed over and written anew.
  testing::write_file(ids, "tarvimo-ids 1\n" + std::string(40, 'f') + " 1:1");
  // The ids are worked out from the photos again and still match the progress file, so nothing is
  // sent. The four line breaks checked below show that the cache was rebuilt as one head and three
  // photos.
  auto after_damage = sync({"--dir", photos.string()});
  EXPECT_TRUE(contains(after_damage.out, "本次需处理 0 张（3 张此前已同步，跳过）"))
      << after_damage.out;
  EXPECT_EQ(count_of(testing::read_file(ids), "\n"), 4);
}

// Photos that would have been uploaded must not be recorded as done, or a later real run would
// skip them. Only the unreadable file leaves an entry, with ok false.
TEST_F(SyncRun, DryRunSendsNothingAndKeepsOnlyFailures) {
  const fs::path photos = dir_ / "photos";
  write_photos(photos / "植物", 3);
  testing::write_file(photos / "text.jpg", std::string(30000, 'x'));

  auto run = sync({"--dir", photos.string(), "--dry-run"}, /*with_account=*/false);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "\n[1/4] 正在登录  ...\n      （演练模式，跳过登录）\n"));
  EXPECT_TRUE(contains(run.out, "（演练模式，没有真的上传。去掉 --dry-run 即可正式同步）"));
  EXPECT_TRUE(contains(
      run.out, "    植物       3  100.0%  " + std::string() + [] {
        // All photos share one category, and 100% fills the bar's 28 blocks. The block takes
        // several bytes in UTF-8, so it is appended as a string instead of repeated as a char.
        std::string bar;
        for (int i = 0; i < 28; ++i) bar += "█";
        return bar;
      }()));
  // The run was given this service's address, so an empty request list shows that it made no call,
  // not even a login.
  EXPECT_EQ(archive_.requests().size(), 0u);
  const Json items = state()["items"];
  for (const auto& [id, item] : items.items()) EXPECT_FALSE(item["ok"].get<bool>()) << item.dump();
  EXPECT_EQ(items.size(), 1u);  // the text file
  EXPECT_EQ(state()["version"], "1.0.1");
}

TEST_F(SyncRun, ScanLinesTellWhatWasPairedAwayOrLeftOut) {
  const fs::path photos = dir_ / "photos";
  write_photo(photos / "DSC_0001.jpg", 0);
  write_photo(photos / "dsc_0001.NEF", 1);  // the camera's RAW of the same shot
  write_photo(photos / "alone.dng", 2);
  write_photo(photos / "phone.heic", 3);

  auto standard = sync({"--dir", photos.string(), "--dry-run"}, /*with_account=*/false);
  ASSERT_EQ(standard.status, 0) << standard.out << standard.err;
  EXPECT_TRUE(contains(standard.out,
                       "      共发现 1 张照片\n"
                       "      另有 2 个 HEIC/RAW 等格式的文件未同步；如需同步，请使用 --formats "
                       "all，或在窗口中勾选“同时同步 HEIC 和 RAW 照片”\n"
                       "      本次需处理 1 张"))
      << standard.out;

  auto all = sync({"--dir", photos.string(), "--dry-run", "--formats", "all"},
                  /*with_account=*/false);
  ASSERT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_TRUE(contains(all.out,
                       "      共发现 3 张照片\n"
                       "      另有 1 张 RAW 与同名 JPEG/HEIC 合并，只同步 JPEG/HEIC\n"
                       "      本次需处理 "))
      << all.out;
  EXPECT_FALSE(contains(all.out, "未同步；如需同步"));
}

// Missing folders are reported and passed over, not treated as errors: the status stays 0, but the
// run stops before the closing report and writes no progress file.
TEST_F(SyncRun, NoPhotosEndsEarlyWithoutProgressFile) {
  auto run = sync({"--dir", (dir_ / "missing").string(), "--dir", (dir_ / "gone").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "  [跳过] 目录不存在：" + (dir_ / "missing").string()));
  EXPECT_TRUE(contains(run.out, "  [跳过] 目录不存在：" + (dir_ / "gone").string()));
  EXPECT_TRUE(contains(run.out, "      共发现 0 张照片\n\n没有找到照片。请检查目录是否正确。\n"));
  EXPECT_FALSE(contains(run.out, "同步完成"));
  EXPECT_FALSE(fs::exists(state_file()));
}

// Progress is looked at when a batch ends. Batches of 8 meet 40 and 80 exactly; batches of 7 first
// reach 40 at 6 × 7 = 42 and 80 at 12 × 7 = 84. Both finish with a line at 100, where the last
// batch is a short one: four photos after 96, or two after 98.
TEST_F(SyncRun, ProgressLinesEveryFortyPhotos) {
  const fs::path photos = dir_ / "photos";
  write_photos(photos, 100);
  for (const auto& [batch, expected] :
       std::vector<std::pair<int, std::vector<int>>>{{8, {40, 80, 100}}, {7, {42, 84, 100}}}) {
    testing::write_file(dir_ / "c.json", "{\"batch\": " + std::to_string(batch) + "}");
    // Forcing keeps the second round at 100 photos whatever the first one left in the progress
    // file.
    auto run = sync(
        {"--config", (dir_ / "c.json").string(), "--dir", photos.string(), "--dry-run", "--force"});
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<int> done;
    for (const auto& line : lines_of(run.out)) {
      // Six leading spaces and the total mark a progress line. stoi stops at the slash, so
      // "40/100" after the indent gives 40.
      if (line.rfind("      ", 0) == 0 && contains(line, "/100  "))
        done.push_back(std::stoi(line.substr(6)));
    }
    EXPECT_EQ(done, expected) << "batch " << batch;
  }
}

// The inode and modification time of `path`: a rewrite through a
// temporary file changes the first, any write the second.
std::pair<ino_t, fs::file_time_type> identity_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_ino, fs::last_write_time(path)};
}

TEST_F(SyncRun, ARunThatChangesNothingWritesNeitherFile) {
  const fs::path photos = dir_ / "photos";
  write_photos(photos, 3);
  const fs::path ids = fs::path(state_file()) += ".ids";
  // The first rehearsal creates the progress file, as the one it lacks.
  auto first = sync({"--dir", photos.string(), "--dry-run"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_TRUE(fs::exists(state_file()));
  ASSERT_TRUE(fs::exists(ids));
  // An hour back, so that a rewrite within the same second still shows.
  for (const fs::path& file : {state_file(), ids}) {
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
  }
  const auto state_before = identity_of(state_file());
  const auto ids_before = identity_of(ids);

  auto again = sync({"--dir", photos.string(), "--dry-run"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "本次需处理 3 张")) << again.out;
  EXPECT_EQ(identity_of(state_file()), state_before);
  EXPECT_EQ(identity_of(ids), ids_before);
  EXPECT_FALSE(fs::exists(journal_path(state_file())));
}

TEST_F(SyncRun, CountsBeyondTheWorkAreCutToIt) {
  const fs::path photos = dir_ / "photos";
  write_photos(photos, 3);
  for (const std::string& config :
       {std::string(R"({"batch": 9223372036854775807, "workers": 9223372036854775807})"),
        std::string(R"({"batch": "99999999999999999999", "workers": 1e300})"),
        std::string(R"({"batch": 18446744073709551615})")}) {
    testing::write_file(dir_ / "c.json", config);
    auto run = sync({"--config", (dir_ / "c.json").string(), "--dir", photos.string(), "--force"});
    ASSERT_EQ(run.status, 0) << config << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "      3/3  100.0%")) << run.out;
  }
  EXPECT_EQ(archive_.records().size(), 3u);
}

TEST_F(SyncRun, UnusableBatchSettingsEndAfterStageHead) {
  const fs::path photos = dir_ / "photos";
  write_photos(photos, 2);
  const std::string long_text = "{\"batch\": \"" + std::string(5000, 'x') + "\"}";
  for (const std::string& config :
       {std::string(R"({"workers": 0})"), std::string(R"({"workers": "abc"})"),
        std::string(R"({"batch": -3})"), std::string(R"({"batch": 0})"),
        std::string(R"({"batch": "-99999999999999999999"})"), std::string(R"({"workers": -1e300})"),
        long_text}) {
    testing::write_file(dir_ / "c.json", config);
    auto run = sync({"--config", (dir_ / "c.json").string(), "--dir", photos.string()});
    EXPECT_EQ(run.status, 2) << config;
    EXPECT_TRUE(contains(run.out, "\n[4/4] 开始同步到Tarvimo ...\n\n出错了：")) << run.out;
    EXPECT_TRUE(contains(run.out, "必须是不小于 1 的整数")) << run.out;
    EXPECT_FALSE(contains(run.out, std::string(60, 'x'))) << "the value is echoed cut";
    EXPECT_EQ(archive_.records().size(), 0u);
  }
}

TEST_F(SyncRun, RefusedLoginEndsTheRun) {
  write_photos(dir_ / "photos", 1);
  // Spells out its own arguments, because sync() would add the valid password. The run must end
  // with status 2 before the second stage begins.
  auto run = testing::run_process(
      {sync_binary().string(), "--api", archive_.api(), "--state", state_file().string(), "--dir",
       (dir_ / "photos").string(), "--user", "alice", "--pass", "wrong"},
      archive_.env());
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(contains(run.out, "\n出错了：登录失败：")) << run.out;
  EXPECT_FALSE(contains(run.out, "[2/4]"));
  EXPECT_FALSE(contains(run.out + run.err, "wrong"));  // the password is never shown
}

// The service lets three photos through and then treats the session as expired.
class ExpiringSession : public SyncRun {
 protected:
  ExpiringSession() : SyncRun(with_flags({"--expire-after=3"})) {}
};

TEST_F(ExpiringSession, TheLoginIsRenewedOnceAndEveryPhotoSynced) {
  write_photos(dir_ / "photos", 6);
  auto run = sync({"--dir", (dir_ / "photos").string(), "--workers", "1"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(count_of(run.out, "\n      登录已过期，已重新登录\n"), 1) << run.out;
  EXPECT_FALSE(contains(run.out, "[失败]")) << run.out;
  EXPECT_TRUE(contains(run.out, "新增 6 ｜ 更新 0 ｜ 跳过 0 ｜ 失败 0")) << run.out;
  EXPECT_EQ(archive_.records().size(), 6u);
  const Json items = state()["items"];
  ASSERT_EQ(items.size(), 6u);
  for (const auto& [id, item] : items.items()) EXPECT_TRUE(item["ok"].get<bool>()) << item.dump();
}

// The service answers with a single 502 and then works normally. One photo added and none failed
// means the error was absorbed inside the run, without a second start.
class FlakyService : public SyncRun {
 protected:
  FlakyService() : SyncRun(with_flags({"--fault-status=502", "--fault-count=1"})) {}
};

TEST_F(FlakyService, A502IsRetriedAndSucceeds) {
  write_photos(dir_ / "photos", 1);
  auto run = sync({"--dir", (dir_ / "photos").string()});
  EXPECT_TRUE(contains(run.out, "新增 1 ｜ 更新 0 ｜ 跳过 0 ｜ 失败 0")) << run.out;
}

// Slows the service down so that a signal can land while uploads are in flight.
class SlowService : public SyncRun {
 protected:
  SlowService() : SyncRun(with_flags({"--fault-delay-ms=300"})) {}
};

TEST_F(SlowService, CtrlCEndsWhereItStandsAndKeepsEveryFinishedPhoto) {
  write_photos(dir_ / "photos", 24);
  BackgroundProcess run(sync_argv({"--dir", (dir_ / "photos").string()}), archive_.env(),
                        dir_ / "out.txt");
  ASSERT_TRUE(run.wait_for_output("[4/4]"));
  // The first batch is uploading, and its first uploads have finished.
  for (int i = 0; i < 200 && archive_.records().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 1);
  const std::string out = run.output();
  EXPECT_TRUE(contains(out, "\n\n\n已中断。进度已保存，下次运行会从断点继续。\n")) << out;
  EXPECT_FALSE(contains(out, "同步完成"));
  // The file was written with the run's first photo, to name its account;
  // the later photos are in the journal.
  EXPECT_EQ(state()["items"].size(), 1u);
  EXPECT_EQ(state()["account"], std::string(LocalArchive::USERNAME) + "@" + archive_.url());
  // An upload cut short by the interrupt is still stored once the service's
  // delay ends: count the records only after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const size_t uploaded = archive_.records().size();
  EXPECT_GE(uploaded, 1u);  // the batch in flight finished its uploads
  EXPECT_LE(uploaded, 8u);

  // Every photo whose upload finished before the interrupt is recorded (an
  // upload cut short may still have reached the service: that one is sent
  // again, as an update).
  ProgressState journaled = load_state(state_file());
  replay_journal(dir_ / "state.json.journal", journaled);
  const size_t recorded = journaled.items.size();
  EXPECT_GE(recorded, 1u);
  EXPECT_LE(recorded, uploaded);
  auto next = sync({"--dir", (dir_ / "photos").string()});
  EXPECT_TRUE(contains(next.out, "本次需处理 " + std::to_string(24 - recorded) + " 张（" +
                                     std::to_string(recorded) + " 张此前已同步，跳过）"))
      << next.out;
  EXPECT_TRUE(contains(next.out, "新增 " + std::to_string(24 - uploaded) + " ｜ 更新 " +
                                     std::to_string(uploaded - recorded) + " ｜"))
      << next.out;
  EXPECT_EQ(state()["items"].size(), 24u);
  EXPECT_FALSE(fs::exists(dir_ / "state.json.journal")) << "folded into the file at the end";
}

// kill -9 at random moments of a real run, each followed by a resume: the
// finished photos are never lost, so each kill costs at most the photos in
// flight, and in the end the progress file records exactly what the
// service holds.
TEST_F(SlowService, KilledAtRandomMomentsLosesAtMostTheBatchInFlight) {
  write_photos(dir_ / "photos", 40);
  const auto argv = sync_argv({"--dir", (dir_ / "photos").string()});
  std::mt19937 random(7);
  constexpr int KILLS = 5;
  for (int kill = 0; kill < KILLS; ++kill) {
    BackgroundProcess run(argv, archive_.env(), dir_ / "out.txt");
    ASSERT_TRUE(run.wait_for_output("[4/4]"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 700));
    run.signal(SIGKILL);
    run.wait();
  }
  auto last = sync({"--dir", (dir_ / "photos").string()});
  ASSERT_EQ(last.status, 0) << last.out << last.err;

  long uploads = 0;
  for (const auto& request : archive_.requests()) {
    if (request["path"].get<std::string>().ends_with("/photo/sync")) ++uploads;
  }
  EXPECT_LE(uploads, 40 + KILLS * 8) << "a kill costs at most the batch in flight";
  const Json records = archive_.records();
  ASSERT_EQ(records.size(), 40u);
  const Json items = state()["items"];
  ASSERT_EQ(items.size(), 40u);
  for (const auto& record : records) {
    const auto item = items.find(record["local_id"].get<std::string>());
    ASSERT_NE(item, items.end()) << record["local_id"];
    EXPECT_TRUE((*item)["ok"].get<bool>());
  }
  EXPECT_EQ(dump_compact(state()), testing::read_file(state_file()));
  EXPECT_FALSE(fs::exists(dir_ / "state.json.journal"));
}

// A run killed while its progress file was being rewritten leaves the
// retired journal beside the new one; the next run replays both, in order,
// and folds them into the file.
TEST_F(SyncRun, JournalsLeftByARunKilledDuringARewriteAreFoldedIn) {
  const auto line = [](const std::string& id, const Json& item) {
    return dump_compact(Json{{"id", id}, {"item", item}}) + "\n";
  };
  const Json synced = {
      {"sig", "2:2"}, {"ok", true}, {"category", "风景"}, {"name", "a.jpg"}, {"t", 5}};
  const Json failed = {{"sig", "3:3"}, {"ok", false}, {"err", "缩略图过大"}};
  testing::write_file(
      state_file(),
      R"({"version": "1.0.1", "items": {"x": {"sig": "1:1", "ok": false, "err": "e"}}})");
  testing::write_file(retired_journal_path(state_file()), line("x", synced) + line("y", synced));
  testing::write_file(journal_path(state_file()), line("y", failed) + line("z", synced));
  write_photos(dir_ / "photos", 1);

  auto run = sync({"--dir", (dir_ / "photos").string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const Json items = state()["items"];
  std::vector<std::string> ids;
  for (const auto& [id, item] : items.items()) ids.push_back(id);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
            (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(items["x"], synced);
  EXPECT_EQ(items["y"], failed) << "the current journal is replayed last";
  EXPECT_EQ(items["z"], synced);
  EXPECT_TRUE(items[ids[3]]["ok"].get<bool>());
  EXPECT_FALSE(fs::exists(journal_path(state_file())));
  EXPECT_FALSE(fs::exists(retired_journal_path(state_file())));
}

// kill -9 anywhere in a dry run over a large progress file, its closing
// rewrite included: the file on disk is always whole.
TEST_F(SyncRun, KilledAtAnyMomentLeavesAWholeProgressFile) {
  Json items = Json::object();
  for (int i = 0; i < 20000; ++i) {
    items["old" + std::to_string(i)] =
        Json{{"sig", "1:1"}, {"ok", true}, {"category", "风景"}, {"name", "x.jpg"}, {"t", 1}};
  }
  testing::write_file(state_file(), dump_compact(Json{{"version", "1.0.1"}, {"items", items}}));
  write_photos(dir_ / "photos", 120);
  testing::write_file(dir_ / "c.json", R"({"batch": 40})");
  const std::vector<std::string> argv = {sync_binary().string(),
                                         "--config",
                                         (dir_ / "c.json").string(),
                                         "--state",
                                         state_file().string(),
                                         "--dir",
                                         (dir_ / "photos").string(),
                                         "--dry-run",
                                         "--force"};
  // How long a whole run takes from its upload stage to its end, so that
  // the kills spread over the batches and the closing rewrite.
  BackgroundProcess whole(argv, {}, dir_ / "whole.txt");
  ASSERT_TRUE(whole.wait_for_output("[4/4]"));
  const auto upload_stage = std::chrono::steady_clock::now();
  ASSERT_EQ(whole.wait(), 0) << whole.output();
  const auto span = std::chrono::steady_clock::now() - upload_stage;

  constexpr int KILLS = 6;
  for (int kill = 1; kill <= KILLS; ++kill) {
    BackgroundProcess run(argv, {}, dir_ / "out.txt");
    ASSERT_TRUE(run.wait_for_output("[4/4]"));
    std::this_thread::sleep_for(span * kill / (KILLS + 1));
    run.signal(SIGKILL);
    run.wait();
    const Json state = parse_json(testing::read_file(state_file()));  // throws if torn
    EXPECT_EQ(state["items"].size(), 20000u) << "kill " << kill;
  }
}

// What a run says when the progress file holds another account's progress.
constexpr const char* SWITCH_NOTICE = "进度文件记录的是账号";

// Two members of one service, each with an archive of their own. Each sync
// takes 150 ms, so that a run can be caught between its batches.
class TwoAccounts : public SyncRun {
 protected:
  TwoAccounts() : SyncRun(two_members()) {}
  static LocalArchiveOptions two_members() {
    LocalArchiveOptions options = with_flags({"--fault-delay-ms=150"});
    options.users = {"alice:secret:爱丽丝", "bob:hunter2:鲍勃"};
    return options;
  }
  // A run over the test's photos signed in as `user`.
  std::vector<std::string> argv_as(const std::string& user, const std::string& password,
                                   std::vector<std::string> extra = {}) const {
    extra.insert(extra.end(),
                 {"--user", user, "--pass", password, "--dir", (dir_ / "photos").string()});
    return sync_argv(extra, /*with_account=*/false);
  }
  ProcessResult sync_as(const std::string& user, const std::string& password,
                        std::vector<std::string> extra = {}) {
    return testing::run_process(argv_as(user, password, std::move(extra)), archive_.env());
  }
  // Records in `user`'s archive, and how many of them were updates.
  std::pair<long, long> records_of(const std::string& user) {
    long records = 0;
    long updated = 0;
    for (const auto& record : archive_.records()) {
      if (record["username"] != user) continue;
      ++records;
      if (record["version"].get<long>() > 1) ++updated;
    }
    return {records, updated};
  }
  std::string account(const std::string& user) { return user + "@" + archive_.url(); }
};

TEST_F(TwoAccounts, EveryAccountGetsEveryPhotoAndSwitchingBackSendsNothingTwice) {
  write_photos(dir_ / "photos", 3);
  const std::string alice_file = account_file_path(state_file(), account("alice")).string();
  const std::string bob_file = account_file_path(state_file(), account("bob")).string();
  const struct {
    const char* user;
    const char* password;
    std::vector<std::string> extra;
    std::string notice;  // what the run says after the scan, when it switched
    const char* shows;
    const char* account_after;  // whose progress the file holds after the run
  } steps[] = {
      // A new file belongs to its first run.
      {"alice", "secret", {}, "", "新增 3 ｜ 更新 0 ｜ 跳过 0", "alice"},
      {"bob",
       "hunter2",
       {},
       account("alice") + " 的同步进度，本次账号是 " + account("bob") +
           "，全部照片按未同步处理；本次记下第一张照片时，" + account("alice") +
           " 的进度会另存到 " + alice_file,
       "新增 3 ｜ 更新 0 ｜ 跳过 0",
       "bob"},
      {"bob", "hunter2", {}, "", "本次需处理 0 张（3 张此前已同步，跳过）", "bob"},
      // A dry run neither reads nor changes whose progress the file holds.
      {"alice", "", {"--dry-run"}, "", "本次需处理 0 张（3 张此前已同步，跳过）", "bob"},
      // Alice's progress comes back: nothing is sent, so nothing is written.
      {"alice",
       "secret",
       {},
       account("bob") + " 的同步进度，本次账号是 " + account("alice") + "，已从 " + alice_file +
           " 取回该账号此前的同步进度；本次记下第一张照片时，" + account("bob") +
           " 的进度会另存到 " + bob_file,
       "本次需处理 0 张（3 张此前已同步，跳过）",
       "bob"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.user) + (step.extra.empty() ? "" : " " + step.extra[0]));
    const auto run = sync_as(step.user, step.password, step.extra);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    if (!step.notice.empty()) {
      EXPECT_TRUE(contains(run.out, std::string("      共发现 3 张照片\n      ") + SWITCH_NOTICE +
                                        " " + step.notice + "\n      本次需处理"))
          << run.out;
    } else {
      EXPECT_FALSE(contains(run.out, SWITCH_NOTICE)) << run.out;
    }
    EXPECT_TRUE(contains(run.out, step.shows)) << run.out;
    EXPECT_EQ(state()["account"], account(step.account_after));
    // Only the member changes: the layout is the one the file always had.
    const std::string text = testing::read_file(state_file());
    EXPECT_EQ(text.rfind("{\"version\": \"1.0.1\", \"items\": {", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("}}, \"account\": \"" + account(step.account_after) + "\"}"))
        << text;
    EXPECT_EQ(dump_compact(state()), text);
  }
  EXPECT_EQ(records_of("bob"), std::make_pair(3L, 0L));
  EXPECT_EQ(records_of("alice"), std::make_pair(3L, 0L)) << "nothing sent twice";
  EXPECT_TRUE(fs::exists(alice_file));
  EXPECT_FALSE(fs::exists(bob_file)) << "the progress file holds bob's progress";
}

TEST_F(TwoAccounts, ASwitchedRunThatFailsBeforeItsFirstPhotoChangesNoFile) {
  write_photos(dir_ / "photos", 3);
  ASSERT_EQ(sync_as("alice", "secret").status, 0);
  const std::string alice_state = testing::read_file(state_file());

  // No model for "clip": the run ends at stage 3, before any photo.
  const auto failed = sync_as("bob", "hunter2", {"--classify", "clip"});
  ASSERT_EQ(failed.status, 2) << failed.out << failed.err;
  EXPECT_TRUE(contains(failed.out, SWITCH_NOTICE)) << failed.out;
  EXPECT_EQ(testing::read_file(state_file()), alice_state);
  EXPECT_FALSE(fs::exists(account_file_path(state_file(), account("alice"))));

  const auto again = sync_as("alice", "secret");
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "本次需处理 0 张（3 张此前已同步，跳过）")) << again.out;
  EXPECT_EQ(records_of("alice"), std::make_pair(3L, 0L));
}

TEST_F(TwoAccounts, AnInterruptedSwitchLeavesNothingCountedAsSyncedForTheNewAccount) {
  write_photos(dir_ / "photos", 50);
  ASSERT_EQ(sync_as("alice", "secret").status, 0);
  // Bob's run stops after its first save (40 photos): the file then is his.
  testing::write_file(dir_ / "c.json", R"({"batch": 40})");
  BackgroundProcess run(argv_as("bob", "hunter2", {"--config", (dir_ / "c.json").string()}),
                        archive_.env(), dir_ / "out.txt");
  ASSERT_TRUE(run.wait_for_output("40/50"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the save after the line
  run.signal(SIGKILL);
  run.wait();
  ASSERT_FALSE(contains(run.output(), "同步完成")) << "killed too late";
  ASSERT_EQ(state()["account"], account("bob"));

  auto resumed = sync_as("bob", "hunter2");
  EXPECT_FALSE(contains(resumed.out, SWITCH_NOTICE)) << resumed.out;
  EXPECT_EQ(records_of("bob").first, 50) << resumed.out;
}

// A first run killed before it rewrote its progress file: the photos it
// journalled are still its account's, not the next account's.
TEST_F(TwoAccounts, AFirstRunKilledBeforeItsFirstRewriteStillNamesItsAccount) {
  write_photos(dir_ / "photos", 48);
  BackgroundProcess run(argv_as("alice", "secret"), archive_.env(), dir_ / "out.txt");
  ASSERT_TRUE(run.wait_for_output("40/48"));
  run.signal(SIGKILL);
  run.wait();
  ASSERT_FALSE(contains(run.output(), "同步完成")) << "killed too late";
  ASSERT_TRUE(fs::exists(journal_path(state_file())));

  auto bob = sync_as("bob", "hunter2");
  ASSERT_EQ(bob.status, 0) << bob.out << bob.err;
  EXPECT_TRUE(contains(bob.out, "本次需处理 48 张（0 张此前已同步，跳过）")) << bob.out;
  EXPECT_EQ(records_of("bob").first, 48);
}

// Runs in the test's own process: the progress callback and the stop request.
class SyncerRun : public SyncRun {
 protected:
  // Each sync takes 100 ms, so a batch of 8 on 4 threads takes about 200 ms.
  SyncerRun() : SyncRun(with_flags({"--fault-delay-ms=100"})) {}
  // Matches the command line that sync() builds, but for a Syncer in this process. The batch size
  // and thread count are left at their defaults, which the expected counts below rely on.
  RunSettings settings(bool dry_run) {
    RunSettings s;
    s.api = archive_.api();
    s.dirs = {(dir_ / "photos").string()};
    s.username = LocalArchive::USERNAME;
    s.password = LocalArchive::PASSWORD;
    s.classify = "folder";
    s.dry_run = dry_run;
    s.state_file = state_file().string();
    return s;
  }
  // Comes before the test body, so this process accepts the local service before a Syncer connects
  // to it. The executable gets the same through archive_.env().
  void SetUp() override { archive_.trust_in_process(); }
  std::string logged() { return log_.text(); }

  // Collects the lines of all Syncers in one test, so logged() after a resumed run also contains
  // the earlier run's report.
  testing::LogCapture log_;
};

// A hundred photos in batches of 8 make twelve full batches and one of four, hence 13 calls;
// calls[11] is the twelfth, at 12 × 8 = 96.
TEST_F(SyncerRun, CallbackAfterEveryBatch) {
  write_photos(dir_ / "photos", 100);
  auto s = settings(/*dry_run=*/true);
  std::vector<std::string> calls;
  s.progress_cb = [&](long done, long total, const std::string& text) {
    calls.push_back(std::to_string(done) + "," + std::to_string(total) + "," + text);
    // Thrown after the very first batch, so the twelve calls that follow prove that the run
    // carried on.
    if (done == 8) throw std::runtime_error("a failing callback is ignored");
  };
  Syncer syncer(s);
  const Stats stats = syncer.run();
  EXPECT_EQ(stats.added, 100);
  ASSERT_EQ(calls.size(), 13u);
  EXPECT_EQ(calls.front(), "8,100,8/100");
  EXPECT_EQ(calls[11], "96,100,96/100");
  EXPECT_EQ(calls.back(), "100,100,100/100");
}

TEST_F(SyncerRun, StopDuringTheThirdBatchClosesNormally) {
  write_photos(dir_ / "photos", 80);
  auto s = settings(/*dry_run=*/false);
  // Declared before the callback, which captures it by reference. It is still empty then, and is
  // filled before run() makes the first call.
  std::unique_ptr<Syncer> syncer;
  std::thread stopper;
  s.progress_cb = [&](long done, long, const std::string&) {
    // Ask from another thread while the third batch is uploading.
    if (done == 16) {
      // Sixteen photos are two batches, so the third starts once the callback returns. A separate
      // thread lets it return at once, and 50 ms later the request lands inside a batch of about
      // 200 ms.
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        syncer->request_stop();
        // Asking twice must have the same effect as asking once.
        syncer->request_stop();
      });
    }
  };
  syncer = std::make_unique<Syncer>(s);
  const Stats stats = syncer->run();
  // The thread uses `syncer`, so it has to finish before the reset further down.
  stopper.join();
  // The batch under way is completed, not dropped: 16 + 8 = 24.
  EXPECT_EQ(stats.added, 24);
  EXPECT_TRUE(contains(logged(), "  扫描 80 张 ｜ 新增 24 ｜")) << logged();
  EXPECT_EQ(state()["items"].size(), 24u);  // the closing saved

  syncer.reset();  // gives up the progress file
  Syncer resumed(settings(false));
  // The 24 saved photos are skipped, which leaves 80 - 24 = 56.
  resumed.run();
  EXPECT_TRUE(contains(logged(), "本次需处理 56 张（24 张此前已同步，跳过）"));
}

TEST_F(SyncerRun, AFailedSaveEndsTheRunAndKeepsThePreviousFile) {
  write_photos(dir_ / "photos", 3);
  const std::string previous = R"({"version": "0.9", "items": {}, "extra": [1]})";
  // An unreadable photo: its failure item is what the save has to write.
  testing::write_file(dir_ / "photos" / "broken.jpg", std::string(30000, 'x'));
  auto s = settings(/*dry_run=*/true);
  s.state_file = (dir_ / "place" / "state.json").string();
  testing::write_file(s.state_file, previous);
  Syncer syncer(s);
  // The folder goes away after the run checked it: the save cannot write.
  fs::rename(dir_ / "place", dir_ / "moved");
  EXPECT_THROW(syncer.run(), Error);
  EXPECT_EQ(testing::read_file(dir_ / "moved" / "state.json"), previous);
}

// A file system of 1 MiB of its own, which the test fills at will. Mounting
// one needs root (and a system that lets root mount).
class SmallDisk {
 public:
  explicit SmallDisk(fs::path at) : path_(std::move(at)) {
    fs::create_directories(path_);
    if (mount("tarvimo-test", path_.c_str(), "tmpfs", 0, "size=1m") == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return path_; }

  // Takes every byte left, down to the last.
  void fill() const {
    const int fd = open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(64 * 1024, 'f');
    for (size_t size = chunk.size(); size > 0; size /= 2) {
      while (write(fd, chunk.data(), size) > 0) {
      }
    }
    close(fd);
  }
  void free_up() const { fs::remove(path_ / "filler"); }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(SyncerRun, AFinalSaveOnAFullDiskEndsWithAWarningWhenTheJournalHoldsEveryPhoto) {
  SmallDisk disk(dir_ / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs (needs root): " << disk.why();
  write_photos(dir_ / "photos", 10);
  auto s = settings(/*dry_run=*/false);
  s.state_file = (disk.path() / "state.json").string();
  // After the last batch, whose photos are in the journal by then.
  s.progress_cb = [&disk](long done, long total, const std::string&) {
    if (done == total) disk.fill();
  };
  {
    Syncer syncer(s);
    EXPECT_EQ(syncer.run().added, 10);
  }
  const std::string journal = path_to_utf8(journal_path(disk.path() / "state.json"));
  EXPECT_TRUE(contains(logged(), "\n  进度文件保存失败：")) << logged();
  EXPECT_TRUE(contains(logged(), "；进度已记在 " + journal + "，下次运行会并入\n")) << logged();
  EXPECT_TRUE(contains(logged(), "  同步完成"));

  disk.free_up();
  s.progress_cb = nullptr;
  Syncer again(s);
  again.run();
  EXPECT_TRUE(contains(logged(), "本次需处理 0 张（10 张此前已同步，跳过）")) << logged();
  EXPECT_EQ(archive_.records().size(), 10u);
}

TEST_F(SyncerRun, RequestStopBeforeRunTakesEffectAfterTheFirstBatch) {
  write_photos(dir_ / "photos", 20);
  Syncer syncer(settings(/*dry_run=*/true));
  syncer.request_stop();
  // The request is remembered until run() and looked at after a batch, not before it, so the first
  // 8 of the 20 photos are still done.
  EXPECT_EQ(syncer.run().added, 8);
}

}  // namespace
}  // namespace tarvimo

namespace tarvimo {
namespace {

// Builds the progress file by hand, with the real signature and content id of each photo, so that
// the run skips all three and the report must draw on the stored categories alone.
TEST(Report, SkippedPhotosCountUnderTheirStoredCategory) {
  TempDir dir;
  const fs::path photos = dir / "photos";
  write_photos(photos, 3);
  Json items = Json::object();
  const char* stored[] = {"旧栏目", nullptr, "夜景"};  // a foreign category, none, one of the eight
  for (int i = 0; i < 3; ++i) {
    const fs::path photo = photos / ("p00" + std::to_string(i) + ".jpg");
    Json item = {{"sig", *signature(photo)}, {"ok", true}};
    // The null entry stands for a photo recorded without a category, so the key is left out
    // altogether.
    if (stored[i]) item["category"] = stored[i];
    items[content_id(photo)] = item;
  }
  testing::write_file(dir / "state.json",
                      dump_compact(Json{{"version", "1.0.1"}, {"items", items}}));
  const auto run =
      testing::run_process({sync_binary().string(), "--dir", photos.string(), "--state",
                            (dir / "state.json").string(), "--dry-run", "--classify", "off"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "全部照片都已经在Tarvimo上了，无需重复上传。"));
  EXPECT_TRUE(contains(run.out, "    人像       0    0.0%  \n"));
  // The share is taken of all three skipped photos: 1 / 3 = 33.3%, and a third of 28 blocks is
  // 9.33, shown as nine. The line break pins the length of the bar.
  EXPECT_TRUE(contains(run.out, "    纪实       1   33.3%  █████████\n"));
  EXPECT_TRUE(contains(run.out, "    夜景       1   33.3%  █████████\n"));
  EXPECT_FALSE(contains(run.out, "旧栏目"));
  EXPECT_TRUE(contains(run.out, "  扫描 3 张 ｜ 新增 0 ｜ 更新 0 ｜ 跳过 3 ｜ 失败 0"));
}

// With no photo succeeding, the total behind the shares is zero; each category must still get its
// row, with 0.0% and an empty bar.
TEST(Report, AllFailedShowsEmptyRows) {
  TempDir dir;
  testing::write_file(dir / "photos" / "a.jpg", std::string(30000, 'x'));
  const auto run =
      testing::run_process({sync_binary().string(), "--dir", (dir / "photos").string(), "--state",
                            (dir / "state.json").string(), "--dry-run", "--classify", "off"});
  for (const char* name : CATS) {
    EXPECT_TRUE(contains(run.out, std::string("    ") + name + "       0    0.0%  \n"))
        << name << run.out;
  }
}

}  // namespace
}  // namespace tarvimo
