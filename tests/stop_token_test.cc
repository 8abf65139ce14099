// The stop token and the steps of a run that look at it: the scanner, the
// selection, and the archive client's requests and retry waits.
#include "tarvimo_sync/stop_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tarvimo_sync/archive/archive_client.h"
#include "tarvimo_sync/scanner.h"
#include "tarvimo_sync/selection.h"
#include "tests/support/local_archive.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::LocalArchive;
using testing::LocalArchiveOptions;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(StopToken, WaitEndsEarlyWhenRequestedFromAnotherThread) {
  StopToken stop;
  EXPECT_FALSE(stop.wait_for(milliseconds(10)));
  EXPECT_NO_THROW(stop.throw_if_requested());
  const auto start = Clock::now();
  std::thread requester([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request();
    stop.request();
  });
  EXPECT_TRUE(stop.wait_for(std::chrono::seconds(30)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  requester.join();
  EXPECT_TRUE(stop.requested());
  EXPECT_THROW(stop.throw_if_requested(), Interrupted);
}

TEST(StopToken, CallbacksRunOnceWhenSetAndNeverAfterTheyGo) {
  StopToken token;
  int early = 0, gone = 0;
  {
    StopToken::Callback dropped(token, [&] { ++gone; });
  }
  StopToken::Callback waiting(token, [&] { ++early; });
  std::thread([&] { token.request(); }).join();
  token.request();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(gone, 0);
  // Made after the token was set: called at once.
  int late = 0;
  StopToken::Callback after(token, [&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(StopToken, ScanAndSelectionEndWhenItIsSet) {
  TempDir dir;
  std::vector<fs::path> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back(dir / ("p" + std::to_string(i) + ".jpg"));
    testing::write_file(paths.back(), std::string(MIN_PHOTO_BYTES, static_cast<char>(i)));
  }
  StopToken stop;
  stop.request();
  long emitted = 0;
  EXPECT_THROW(iter_photos(
                   {dir.path().string()}, [&](const fs::path&) { ++emitted; }, MIN_PHOTO_BYTES,
                   PhotoFormats::STANDARD, &stop),
               Interrupted);
  EXPECT_EQ(emitted, 0);
  EXPECT_THROW(select_photos(paths, ProgressItems(), "content", false, &stop), Interrupted);
}

class ClientStop : public ::testing::Test {
 protected:
  explicit ClientStop(std::vector<std::string> flags)
      : archive_(LocalArchiveOptions().with_flags(std::move(flags))) {
    archive_.trust_in_process();
  }

  // Runs `call` on its own thread, sets the token after 300 ms and returns
  // how long the call went on after that; the call must throw Interrupted.
  template <typename Call>
  Clock::duration time_after_stop(Call call) {
    auto running = std::async(std::launch::async, call);
    std::this_thread::sleep_for(milliseconds(300));
    const auto pressed = Clock::now();
    stop_.request();
    EXPECT_THROW(running.get(), Interrupted);
    return Clock::now() - pressed;
  }

  LocalArchive archive_;
  StopToken stop_;
};

class SlowLogin : public ClientStop {
 protected:
  SlowLogin() : ClientStop({"--fault-on=login", "--fault-delay-ms=5000"}) {}
};

TEST_F(SlowLogin, TheLoginIsAbortedWithinASecond) {
  TarvimoClient client(archive_.api(), 30, &stop_);
  const auto late =
      time_after_stop([&] { client.login(LocalArchive::USERNAME, LocalArchive::PASSWORD); });
  EXPECT_LT(late, milliseconds(1500));
  EXPECT_FALSE(client.user());
  // Once set, no request starts at all.
  EXPECT_THROW(client.columns(), Interrupted);
}

class FailingSync : public ClientStop {
 protected:
  FailingSync() : ClientStop({"--fault-status=502"}) {}
};

TEST_F(FailingSync, NoRetryWaitOrRetryAfterTheStop) {
  TarvimoClient client(archive_.api(), 30, &stop_);
  client.login(LocalArchive::USERNAME, LocalArchive::PASSWORD);
  // The first attempt fails at once and its retry wait is 1.5 s long.
  const auto late = time_after_stop([&] { client.sync_photo(testing::sample_photo_record("a")); });
  EXPECT_LT(late, milliseconds(500));
  long syncs = 0;
  for (const auto& request : archive_.requests())
    syncs += request["path"] == "/api/member-archive/photo/sync";
  EXPECT_EQ(syncs, 1);
}

}  // namespace
}  // namespace tarvimo
