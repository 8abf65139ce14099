// Runs whose service goes away, fails on its side or asks for patience: the
// tarvimo_sync executable, and the Syncer where a test needs the activity
// callback, the stop request or a shorter limit, against the local service.
#include "tarvimo_sync/service_wait.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tarvimo_sync/archive/archive_client.h"
#include "tarvimo_sync/progress_journal.h"
#include "tarvimo_sync/stop_token.h"
#include "tarvimo_sync/syncer.h"
#include "tests/support/local_archive.h"
#include "tests/support/test_photos.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

using testing::LocalArchive;
using testing::LocalArchiveOptions;
namespace fs = std::filesystem;

constexpr const char* WAITING_START = "\n      连不上Tarvimo服务器（";
constexpr const char* WAITING_END = "），等待恢复……\n";
constexpr const char* RESUMED = "\n      Tarvimo服务器已恢复，继续同步\n";
constexpr const char* GAVE_UP = "Tarvimo服务器一直连不上，已停止；下次同步会从这里继续";

long count_of(const std::string& text, const std::string& piece) {
  long n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Every state item the progress file and its journal hold, the journal's
// last line winning.
Json journal_items(const fs::path& state_file) {
  ProgressState state = load_state(state_file);
  replay_journals(state_file, state);
  return state.items.to_json();
}

class ServiceFaults : public ::testing::Test {
 protected:
  // Eight upload threads: a batch of eight whose service is away fails in
  // one round of three attempts.
  std::vector<std::string> sync_argv(const LocalArchive& archive, int photos) {
    testing::write_photos(dir_ / "photos", photos);
    return {testing::sync_binary().string(),
            "--api",
            archive.api(),
            "--state",
            state_file().string(),
            "--classify",
            "folder",
            "--workers",
            "8",
            "--user",
            LocalArchive::USERNAME,
            "--pass",
            LocalArchive::PASSWORD,
            "--dir",
            (dir_ / "photos").string()};
  }
  RunSettings settings(const LocalArchive& archive, int photos) {
    archive.trust_in_process();
    testing::write_photos(dir_ / "photos", photos);
    RunSettings s;
    s.api = archive.api();
    s.dirs = {(dir_ / "photos").string()};
    s.username = LocalArchive::USERNAME;
    s.password = LocalArchive::PASSWORD;
    s.classify = "folder";
    s.workers = 8;
    s.state_file = state_file().string();
    return s;
  }
  fs::path state_file() const { return dir_ / "state.json"; }

  testing::TempDir dir_;
};

// The service refuses connections from the moment it answered the first
// batch until well after the second batch failed.
TEST_F(ServiceFaults, AServiceAwayForAWhileLosesNoPhoto) {
  LocalArchive archive(LocalArchiveOptions().with_flags({"--away-after=8", "--away-ms=20000"}));
  const auto run = testing::run_process(sync_argv(archive, 24), archive.env());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(count_of(run.out, WAITING_START), 1) << run.out;
  EXPECT_EQ(count_of(run.out, WAITING_END), 1) << run.out;
  EXPECT_EQ(count_of(run.out, RESUMED), 1) << run.out;
  EXPECT_FALSE(contains(run.out, "[失败]")) << run.out;
  EXPECT_TRUE(contains(run.out, "新增 24 ｜ 更新 0 ｜ 跳过 0 ｜ 失败 0")) << run.out;
  EXPECT_EQ(archive.records().size(), 24u);
}

TEST_F(ServiceFaults, CtrlCEndsTheWaitAtOnce) {
  LocalArchive archive(LocalArchiveOptions().with_flags({"--away-after=8"}));
  testing::BackgroundProcess run(sync_argv(archive, 16), archive.env(), dir_ / "out.txt");
  ASSERT_TRUE(run.wait_for_output("等待恢复")) << run.output();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 1) << run.output();
  EXPECT_TRUE(contains(run.output(), "已中断。")) << run.output();
}

// A batch in which some photo reached the service: its photos that met a
// failing service are failures like any other, and the run does not wait.
TEST_F(ServiceFaults, AnIsolatedServiceFailureIsCountedAsBefore) {
  LocalArchive archive(LocalArchiveOptions().with_flags({"--fault-status=503", "--fault-count=3"}));
  auto argv = sync_argv(archive, 2);
  argv[8] = "1";  // one upload thread: the first photo meets all three 503s
  const auto run = testing::run_process(argv, archive.env());
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_FALSE(contains(run.out, "等待恢复")) << run.out;
  EXPECT_TRUE(contains(run.out, "新增 1 ｜ 更新 0 ｜ 跳过 0 ｜ 失败 1")) << run.out;
  long failures = 0;
  const Json items = parse_json(testing::read_file(state_file()))["items"];
  for (const auto& [id, item] : items.items()) {
    failures += item.value("err", "") == "HTTP 503";
  }
  EXPECT_EQ(failures, 1) << items.dump();
}

TEST_F(ServiceFaults, RetryAfterIsWaitedFor) {
  LocalArchive archive(LocalArchiveOptions().with_flags(
      {"--fault-status=503", "--fault-count=1", "--fault-retry-after=4"}));
  const auto run = testing::run_process(sync_argv(archive, 1), archive.env());
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(contains(run.out, "新增 1 ｜ 更新 0 ｜ 跳过 0 ｜ 失败 0")) << run.out;
  std::vector<long long> sync_times;
  for (const Json& request : archive.requests()) {
    if (request["path"].get<std::string>().ends_with("/photo/sync")) {
      sync_times.push_back(request["ms"].get<long long>());
    }
  }
  ASSERT_EQ(sync_times.size(), 2u);
  // The client's own wait after a first failure is 1.5 s.
  EXPECT_GE(sync_times[1] - sync_times[0], 4000);
}

// Records what the run reports through its activity callback.
struct Activities {
  std::mutex mutex;
  std::vector<RunActivity> seen;
  ActivityCallback callback(std::function<void(const RunActivity&)> also = {}) {
    return [this, also](const RunActivity& activity) {
      {
        std::lock_guard lock(mutex);
        seen.push_back(activity);
      }
      if (also) also(activity);
    };
  }
};

// A ServiceWait on a service that refuses every connection.
struct ClosedService {
  ClosedService() {
    archive.trust_in_process();
    client = std::make_unique<TarvimoClient>(archive.api(), 30, &interrupt);
    archive.stop();
  }
  ServiceWait wait_for(std::chrono::seconds limit) {
    return ServiceWait(*client, interrupt, stop_requested, activity, limit);
  }
  std::vector<RunActivity> seen() {
    std::lock_guard lock(activities.mutex);
    return activities.seen;
  }

  LocalArchive archive;
  StopToken interrupt;
  std::atomic<bool> stop_requested{false};
  Activities activities;
  ActivityCallback activity = activities.callback();
  std::unique_ptr<TarvimoClient> client;
};

TEST(ServiceWait, TheLimitCountsFromTheOutagesStartUntilItIsOver) {
  ClosedService closed;
  testing::LogCapture log;
  ServiceWait wait = closed.wait_for(std::chrono::seconds(1));
  EXPECT_THROW(wait.wait("ConnectionError: refused"), Error);
  const size_t first_wait = closed.seen().size();
  ASSERT_GE(first_wait, 2u);
  EXPECT_EQ(closed.seen().front().done, 0);

  // The same outage: over the limit at once, without a pause or a line.
  EXPECT_THROW(wait.wait("ConnectionError: refused"), Error);
  ASSERT_EQ(closed.seen().size(), first_wait + 1);
  EXPECT_EQ(closed.seen().back().kind, RunActivity::Kind::ended);
  EXPECT_EQ(count_of(log.text(), "连不上Tarvimo服务器（ConnectionError: refused），等待恢复……"), 1);

  // A new outage after an upload went through waits anew, and says so.
  wait.over();
  EXPECT_THROW(wait.wait("HTTP 502"), Error);
  const RunActivity fresh = closed.seen()[first_wait + 1];
  EXPECT_EQ(fresh.kind, RunActivity::Kind::service_wait);
  EXPECT_EQ(fresh.done, 0);
  EXPECT_TRUE(contains(log.text(), "      连不上Tarvimo服务器（HTTP 502），等待恢复……\n"));
}

TEST(ServiceWait, AStopOrAnInterruptEndsTheWait) {
  ClosedService stopped;
  stopped.stop_requested = true;
  ServiceWait wait = stopped.wait_for(SERVICE_WAIT_LIMIT);
  EXPECT_EQ(wait.wait("HTTP 503"), ServiceWait::Outcome::stopped);
  EXPECT_EQ(stopped.seen().back().kind, RunActivity::Kind::ended);

  ClosedService interrupted;
  interrupted.interrupt.request();
  ServiceWait cut = interrupted.wait_for(SERVICE_WAIT_LIMIT);
  EXPECT_THROW(cut.wait("HTTP 503"), Interrupted);
  EXPECT_EQ(interrupted.seen().back().kind, RunActivity::Kind::ended);
}

TEST_F(ServiceFaults, AServiceAwayForGoodEndsTheRunAfterTheLimit) {
  LocalArchive archive(LocalArchiveOptions().with_flags({"--away-after=8"}));
  auto s = settings(archive, 24);
  s.service_wait_limit = std::chrono::seconds(7);
  Activities activities;
  s.activity_cb = activities.callback();
  testing::LogCapture log;
  {
    Syncer syncer(s);
    try {
      syncer.run();
      ADD_FAILURE() << "the run returned";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), GAVE_UP);
    }
  }
  EXPECT_EQ(count_of(log.text(), WAITING_START), 1) << log.text();
  EXPECT_FALSE(contains(log.text(), "同步完成"));

  ASSERT_GE(activities.seen.size(), 2u);
  long long last_done = 0;
  for (size_t i = 0; i + 1 < activities.seen.size(); ++i) {
    const RunActivity& wait = activities.seen[i];
    ASSERT_EQ(wait.kind, RunActivity::Kind::service_wait) << i;
    EXPECT_EQ(wait.total, 7);
    EXPECT_GE(wait.done, last_done);
    EXPECT_LE(wait.done, 7);
    EXPECT_TRUE(wait.text.starts_with("连不上Tarvimo服务器（")) << wait.text;
    last_done = wait.done;
  }
  EXPECT_GE(last_done, 5) << "the wait is told as it goes";
  EXPECT_EQ(activities.seen.back().kind, RunActivity::Kind::ended);

  // The first batch is recorded; the photos the service was away for are
  // not failures: the next run simply sends them.
  const Json items = journal_items(state_file());
  EXPECT_EQ(items.size(), 8u) << items.dump();
  for (const auto& [id, item] : items.items()) EXPECT_TRUE(item["ok"].get<bool>()) << item.dump();
}

TEST_F(ServiceFaults, StopEndsTheWaitAndTheRunClosesNormally) {
  LocalArchive archive(LocalArchiveOptions().with_flags({"--away-after=8"}));
  auto s = settings(archive, 24);
  std::unique_ptr<Syncer> syncer;
  std::thread stopper;
  Activities activities;
  s.activity_cb = activities.callback([&](const RunActivity& activity) {
    if (activity.kind == RunActivity::Kind::service_wait && !stopper.joinable()) {
      stopper = std::thread([&] { syncer->request_stop(); });
    }
  });
  testing::LogCapture log;
  syncer = std::make_unique<Syncer>(s);
  const Stats stats = syncer->run();
  stopper.join();
  EXPECT_EQ(stats.added, 8);
  EXPECT_EQ(stats.failed, 8);
  EXPECT_TRUE(contains(log.text(), "  扫描 24 张 ｜ 新增 8 ｜ 更新 0 ｜ 跳过 0 ｜ 失败 8"))
      << log.text();
  EXPECT_EQ(activities.seen.back().kind, RunActivity::Kind::ended);
  const Json items = parse_json(testing::read_file(state_file()))["items"];
  ASSERT_EQ(items.size(), 16u);
  long failed = 0;
  for (const auto& [id, item] : items.items()) {
    failed += is_service_failure(item.value("err", ""));
  }
  EXPECT_EQ(failed, 8);
}

}  // namespace
}  // namespace tarvimo
