// The run's uploads through one login, renewed when it expires: the
// UploadSession against the local service, then whole runs of the
// tarvimo_sync executable.
#include "tarvimo_sync/archive/upload_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/progress_journal.h"
#include "tests/support/local_archive.h"
#include "tests/support/test_photos.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

using testing::LocalArchive;
using testing::LocalArchiveOptions;
using Failure = UploadOutcome::Failure;

int count_requests(const Json& requests, const std::string& path_end) {
  int count = 0;
  for (const Json& request : requests)
    count += request["path"].get<std::string>().ends_with(path_end);
  return count;
}

long count_of(const std::string& text, const std::string& piece) {
  long n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

struct Session {
  explicit Session(const std::vector<std::string>& flags)
      : archive(LocalArchiveOptions().with_flags(flags)) {
    archive.trust_in_process();
    client = std::make_unique<TarvimoClient>(archive.api());
    session =
        std::make_unique<UploadSession>(*client, LocalArchive::USERNAME, LocalArchive::PASSWORD);
    session->login();
  }
  UploadOutcome upload(const std::string& id) {
    return session->upload(testing::sample_photo_record(id));
  }

  LocalArchive archive;
  std::unique_ptr<TarvimoClient> client;
  std::unique_ptr<UploadSession> session;
};

TEST(UploadSession, AnExpiredLoginIsRenewedAndTheUploadRepeated) {
  Session s({"--expire-after=2"});
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    const UploadOutcome outcome = s.upload(id);
    EXPECT_EQ(outcome.failure, Failure::none) << id << ": " << outcome.text;
    EXPECT_EQ(outcome.text, "新增") << id;
  }
  EXPECT_EQ(s.archive.records().size(), 5u);
  // Sessions of two syncs each: the first login and two renewals.
  EXPECT_EQ(count_requests(s.archive.requests(), "/api/login"), 3);
  EXPECT_TRUE(s.session->take_first_renewal());
  EXPECT_FALSE(s.session->take_first_renewal()) << "told once";
  EXPECT_FALSE(s.session->lost());
}

TEST(UploadSession, NoRenewalWhileTheLoginHolds) {
  Session s({});
  EXPECT_TRUE(s.upload("a").ok());
  EXPECT_FALSE(s.session->take_first_renewal());
  EXPECT_EQ(count_requests(s.archive.requests(), "/api/login"), 1);
}

TEST(UploadSession, ARefusedRenewalLosesTheLoginAndNothingMoreIsSent) {
  Session s(
      {"--expire-after=1", "--fault-on=login", "--fault-after=1", "--fault-error=账号已停用"});
  EXPECT_TRUE(s.upload("a").ok());
  const UploadOutcome expired = s.upload("b");
  EXPECT_EQ(expired.failure, Failure::login_lost);
  EXPECT_EQ(expired.text, "登录态失效");
  EXPECT_EQ(s.session->lost(), "登录失败：账号已停用");
  EXPECT_EQ(s.upload("c").failure, Failure::login_lost);
  const Json requests = s.archive.requests();
  EXPECT_EQ(count_requests(requests, "/photo/sync"), 2) << "the lost login sends nothing";
  EXPECT_EQ(count_requests(requests, "/api/login"), 2);
  EXPECT_FALSE(s.session->take_first_renewal());
}

TEST(UploadSession, A401RightAfterTheRenewalLosesTheLogin) {
  Session s({"--fault-status=401", "--fault-after=1"});
  EXPECT_TRUE(s.upload("a").ok());
  EXPECT_EQ(s.upload("b").failure, Failure::login_lost);
  EXPECT_EQ(s.session->lost(), "登录已过期，重新登录后服务器仍不接受，请稍后重新运行同步器");
  const Json requests = s.archive.requests();
  EXPECT_EQ(count_requests(requests, "/api/login"), 2) << "one renewal, not one per attempt";
  EXPECT_EQ(count_requests(requests, "/photo/sync"), 3);
}

TEST(UploadSession, ARenewalThatCannotReachTheServiceIsAServiceFailure) {
  Session s({"--expire-after=1", "--fault-on=login", "--fault-after=1", "--fault-status=502"});
  EXPECT_TRUE(s.upload("a").ok());
  const UploadOutcome outcome = s.upload("b");
  EXPECT_EQ(outcome.failure, Failure::service);
  EXPECT_EQ(outcome.text, "HTTP 502");
  EXPECT_FALSE(s.session->lost()) << "the next expired upload tries again";
  EXPECT_EQ(s.upload("c").failure, Failure::service);
  EXPECT_EQ(count_requests(s.archive.requests(), "/api/login"), 3);
}

TEST(UploadSession, OutcomesKeepTheirKinds) {
  Session refused({"--fault-error=缩略图损坏"});
  EXPECT_EQ(refused.upload("a").failure, Failure::photo);
  Session away({"--fault-status=503", "--fault-count=3"});
  away.client->set_sleeper([](std::chrono::milliseconds) {});
  const UploadOutcome outcome = away.upload("a");
  EXPECT_EQ(outcome.failure, Failure::service);
  EXPECT_EQ(outcome.text, "HTTP 503");
}

// `threads` threads each upload `per_thread` photos of their own at once;
// returns how many uploads failed.
int upload_from_threads(Session& s, int threads, int per_thread) {
  std::atomic<int> failed{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&s, &failed, t, per_thread] {
      for (int i = 0; i < per_thread; ++i) {
        if (!s.upload("t" + std::to_string(t) + "-" + std::to_string(i)).ok()) ++failed;
      }
    });
  }
  for (auto& thread : running) thread.join();
  return failed;
}

// Threads that meet the same expiry wait for one renewal and repeat their
// uploads with it.
TEST(UploadSession, ConcurrentUploadsShareOneRenewalPerExpiry) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 20;
  constexpr int SESSION_SYNCS = 50;
  Session s({"--expire-after=" + std::to_string(SESSION_SYNCS)});
  EXPECT_EQ(upload_from_threads(s, THREADS, PER_THREAD), 0);
  EXPECT_FALSE(s.session->lost()) << s.session->lost().value_or("");
  EXPECT_EQ(s.archive.records().size(), static_cast<size_t>(THREADS * PER_THREAD));
  constexpr int SESSIONS = (THREADS * PER_THREAD + SESSION_SYNCS - 1) / SESSION_SYNCS;
  EXPECT_EQ(count_requests(s.archive.requests(), "/api/login"), SESSIONS);
}

// Sessions of one sync each, met by threads at once: an upload sent with a
// login that another thread renewed a moment before, and that has expired
// since, must renew it in turn, neither taking the 401 for a refused renewal
// nor renewing the same login twice. Each login then takes exactly one photo.
TEST(UploadSession, ConcurrentUploadsThroughLoginsOfOneSyncEach) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 5;
  Session s({"--expire-after=1"});
  EXPECT_EQ(upload_from_threads(s, THREADS, PER_THREAD), 0);
  EXPECT_FALSE(s.session->lost()) << s.session->lost().value_or("");
  EXPECT_EQ(s.archive.records().size(), static_cast<size_t>(THREADS * PER_THREAD));
  EXPECT_EQ(count_requests(s.archive.requests(), "/api/login"), THREADS * PER_THREAD);
}

// Whole runs of the executable.
class RenewedRun : public ::testing::Test {
 protected:
  testing::ProcessResult sync(LocalArchive& archive, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {testing::sync_binary().string(),
                                     "--api",
                                     archive.api(),
                                     "--state",
                                     (dir_ / "state.json").string(),
                                     "--classify",
                                     "folder",
                                     "--user",
                                     LocalArchive::USERNAME,
                                     "--pass",
                                     LocalArchive::PASSWORD,
                                     "--dir",
                                     (dir_ / "photos").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::run_process(argv, archive.env());
  }

  testing::TempDir dir_;
};

TEST_F(RenewedRun, ARefusedRenewalEndsTheRunAfterTheCurrentBatch) {
  LocalArchive archive(LocalArchiveOptions().with_flags(
      {"--expire-after=3", "--fault-on=login", "--fault-after=1", "--fault-error=账号已停用"}));
  testing::write_photos(dir_ / "photos", 20);
  const auto run = sync(archive, {"--workers", "1"});
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("\n出错了：登录失败：账号已停用\n"), std::string::npos) << run.out;
  // The first batch of 8: three synced, the fourth met the expiry, and the
  // other four were not sent; the second batch never started.
  EXPECT_EQ(count_of(run.out, "    [失败] LoginExpired: 登录已过期，请重新运行同步器\n"), 5)
      << run.out;
  EXPECT_EQ(count_requests(archive.requests(), "/photo/sync"), 4);
  EXPECT_EQ(archive.records().size(), 3u);
  EXPECT_EQ(run.out.find("同步完成"), std::string::npos) << run.out;

  // What was synced is recorded, the photos that met the lost login as such.
  ProgressState state = load_state(dir_ / "state.json");
  replay_journals(dir_ / "state.json", state);
  int synced = 0;
  int expired = 0;
  const Json items = state.items.to_json();
  for (const auto& [id, item] : items.items()) {
    synced += item["ok"].get<bool>();
    expired += item.value("err", "") == "登录态失效";
  }
  EXPECT_EQ(synced, 3);
  EXPECT_EQ(expired, 5);
}

}  // namespace
}  // namespace tarvimo
