// The command line's watching session end to end: the real executable with
// --watch against the local archive service on loopback.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/local_archive.h"
#include "tests/support/test_photos.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::BackgroundProcess;
using testing::LocalArchive;
using testing::TempDir;

// Printed once the first sync is over, whether it found nothing or failed; the tests wait for it
// before they touch the photo folder.
constexpr const char* WATCHING = "正在监视照片目录，有新照片时自动同步（按 Ctrl+C 结束）";
constexpr const char* STOPPED = "\n已停止监视。\n";

class WatchSession : public ::testing::Test {
 protected:
  // The folder must exist before the executable starts; dir_ is already built when this body runs.
  WatchSession() { fs::create_directory(photos()); }

  fs::path photos() const { return dir_ / "photos"; }
  fs::path state() const { return dir_ / "state.json"; }

  // The settle of 2 seconds is what the timing checks below rely on: a copy must not be synced
  // sooner, and a writer's pause of 1 second must not count as the end.
  std::vector<std::string> argv(const std::string& password = LocalArchive::PASSWORD) const {
    return {testing::sync_binary().string(),
            "--api",
            archive_.api(),
            "--state",
            state().string(),
            "--classify",
            "folder",
            "--user",
            LocalArchive::USERNAME,
            "--pass",
            password,
            "--dir",
            photos().string(),
            "--watch",
            "--settle",
            "2"};
  }

  // Waits, on the service's own record, until it holds `count` records.
  bool records_reach(size_t count, std::chrono::seconds limit = 60s) const {
    // Reaching the count is enough to return, so more records would pass too; the tests that care
    // check the exact number afterwards.
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (archive_.records().size() >= count) return true;
      std::this_thread::sleep_for(50ms);  // polls the service: nothing to wait on
    }
    return false;
  }

  TempDir dir_;
  LocalArchive archive_;
};

TEST_F(WatchSession, PhotosCopiedInAreSyncedAfterTheSettleAndCtrlCEndsWithStatusZero) {
  BackgroundProcess session(argv(), archive_.env(), dir_ / "out.txt");
  ASSERT_TRUE(session.wait_for_output(WATCHING)) << session.output();
  EXPECT_NE(session.output().find("没有找到照片"), std::string::npos) << session.output();

  // The photos are generated elsewhere and then copied, so the watched folder sees only the
  // copying.
  TempDir outside;
  testing::write_photos(outside.path(), 3);
  // Read before the first copy. The settle starts after the last change, so 2 s from here is a
  // lower bound however long the copying takes.
  const auto copied = Clock::now();
  for (const auto& entry : fs::directory_iterator(outside.path()))
    fs::copy_file(entry.path(), photos() / entry.path().filename());
  ASSERT_TRUE(records_reach(3)) << session.output();
  EXPECT_GE(Clock::now() - copied, 2s) << "synced before the settle time";
  // The service holds the records before the session prints its summary, so the output is read
  // only after that line has appeared.
  ASSERT_TRUE(session.wait_for_output("同步完成", 60s));
  const std::string output = session.output();
  EXPECT_NE(output.find("发现变化（3 张照片），开始同步 —"), std::string::npos) << output;
  EXPECT_NE(output.find("新增 3 ｜ 更新 0 ｜ 跳过 0 ｜ 失败 0"), std::string::npos) << output;

  // Between syncs the session holds the progress file.
  const auto other =
      testing::run_process({testing::sync_binary().string(), "--api", archive_.api(), "--state",
                            state().string(), "--user", LocalArchive::USERNAME, "--pass",
                            LocalArchive::PASSWORD, "--dir", photos().string()},
                           archive_.env());
  // This second run has no --watch but names the same progress file, so it must give up with
  // status 2 instead of syncing beside the session.
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.out.find("另一个同步任务正在使用进度文件"), std::string::npos) << other.out;

  session.signal(SIGINT);
  EXPECT_EQ(session.wait(), 0) << session.output();
  EXPECT_TRUE(session.output().ends_with(STOPPED)) << session.output();
  // Still three: the second run stored nothing.
  EXPECT_EQ(archive_.records().size(), 3u);
}

TEST_F(WatchSession, APhotoWrittenInTwoHalvesIsSentOnceWhole) {
  BackgroundProcess session(argv(), archive_.env(), dir_ / "out.txt");
  ASSERT_TRUE(session.wait_for_output(WATCHING)) << session.output();
  TempDir outside;
  testing::write_photo(outside / "whole.jpg", 7);
  const std::string bytes = testing::read_file(outside / "whole.jpg");
  {
    std::ofstream out(photos() / "half.jpg", std::ios::binary);
    // The flush puts the first half on disk, so during the pause the folder really holds a
    // truncated photo under its final name, in a file still open.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2)).flush();
    std::this_thread::sleep_for(1s);  // the writer's own pause, not a wait on the session
    // The second length is taken by subtraction so that an odd size loses no byte: 4097 bytes are
    // written as 2048 and 2049. The file closes at the end of the block.
    out.write(bytes.data() + bytes.size() / 2,
              static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
  }
  ASSERT_TRUE(records_reach(1)) << session.output();
  ASSERT_TRUE(session.wait_for_output("同步完成", 60s));
  session.signal(SIGINT);
  EXPECT_EQ(session.wait(), 0) << session.output();
  const Json records = archive_.records();
  ASSERT_EQ(records.size(), 1u);
  // The version starts at 1 and grows with each update, so a truncated upload followed by the
  // whole photo would show 2 while the record count stayed at one.
  EXPECT_EQ(records[0]["version"], 1) << "sent more than once";
  EXPECT_EQ(records[0]["record"]["size_bytes"], bytes.size());
  EXPECT_EQ(session.output().find("失败 1"), std::string::npos) << session.output();
}

TEST_F(WatchSession, ARefusedLoginEndsTheSessionWithStatusTwo) {
  BackgroundProcess session(argv("wrong"), archive_.env(), dir_ / "out.txt");
  // No signal is sent: the refused login must end the process by itself, before it starts
  // watching.
  EXPECT_EQ(session.wait(), 2) << session.output();
  EXPECT_NE(session.output().find("出错了：登录失败"), std::string::npos) << session.output();
  EXPECT_EQ(session.output().find(WATCHING), std::string::npos) << session.output();
}

TEST_F(WatchSession, AFailedSyncIsLoggedAndWatchingGoesOn) {
  // The service is down before the session starts, so the very first sync fails on the connection.
  archive_.stop();
  BackgroundProcess session(argv(), archive_.env(), dir_ / "out.txt");
  // The longer limit covers the failed first sync, which comes before this line.
  ASSERT_TRUE(session.wait_for_output(WATCHING, 120s)) << session.output();
  EXPECT_NE(session.output().find("出错了：连不上Tarvimo服务器"), std::string::npos)
      << session.output();
  // The session got its address on the command line, so the service has to come back at the same
  // one for the upload to arrive.
  archive_.start();
  testing::write_photos(photos(), 1);
  ASSERT_TRUE(records_reach(1)) << session.output();
  session.signal(SIGINT);
  // The earlier failure leaves no trace in the exit status: a session ended by Ctrl+C still gives
  // 0.
  EXPECT_EQ(session.wait(), 0) << session.output();
}

}  // namespace
}  // namespace tarvimo
