/*
 * Drives a Settling with invented times and file states, so no test sleeps or touches a real file.
 * Changes reported through writing, finished, touched and everything move a deadline to 30 seconds
 * after the latest one. At the deadline the test hands confirm what a look at the waiting files
 * found, and confirm either returns what has settled or returns nothing and goes on waiting.
 */
#include "tarvimo_sync/watch/settling.h"

#include <gtest/gtest.h>

#include <map>

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = Settling::Clock;
using Looks = std::map<fs::path, std::optional<FileState>>;

// The tick moves only the modification time, which lets a test describe a file rewritten with its
// size unchanged.
FileState state(uintmax_t size, int tick = 0) {
  return {size, fs::file_time_type() + std::chrono::seconds(tick)};
}

class SettlingTest : public ::testing::Test {
 protected:
  Clock::time_point at(std::chrono::milliseconds offset) const { return start + offset; }

  // Taken once per test, so times made by at() can be compared exactly with the deadlines.
  const Clock::time_point start = Clock::now();
  Settling settling{30s};
};

TEST_F(SettlingTest, NothingWaitsUntilSomethingChanges) {
  EXPECT_TRUE(settling.empty());
  EXPECT_FALSE(settling.deadline());
  settling.touched(at(0s));  // a folder touched, no photo
  EXPECT_FALSE(settling.deadline());
}

TEST_F(SettlingTest, APhotoThatHeldStillAcrossTheSettleIsReady) {
  settling.finished("/r/a.jpg", state(50000), at(0s));
  EXPECT_EQ(settling.deadline(), at(30s));
  // The two times are when the look began and when it ended; the last argument is the smallest
  // size in bytes that counts as a photo.
  const auto settled = settling.confirm({{"/r/a.jpg", state(50000)}}, at(30s), at(30s), 20480);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->photos, 1);
  EXPECT_FALSE(settled->everything);
  EXPECT_TRUE(settling.empty());
}

TEST_F(SettlingTest, EachNewChangePushesTheDeadline) {
  settling.finished("/r/a.jpg", state(50000), at(0s));
  settling.finished("/r/b.jpg", state(50000), at(20s));
  settling.touched(at(25s));
  // 25 s + 30 s: a touch without a photo of its own still postpones the photos already waiting.
  EXPECT_EQ(settling.deadline(), at(55s));
}

TEST_F(SettlingTest, AnyDifferenceAtTheLookStartsTheSettleOver) {
  const struct {
    const char* what;
    std::optional<FileState> look;
  } cases[] = {
      {"grew", state(60000)},
      {"rewritten with the same size", state(50000, 1)},
      {"gone and back as a folder", std::nullopt},
  };
  for (const auto& c : cases) {
    // Hides the fixture's member so that each case starts with nothing waiting.
    Settling settling(30s);
    settling.finished("/r/a.jpg", state(50000), at(0s));
    EXPECT_FALSE(settling.confirm({{"/r/a.jpg", c.look}}, at(30s), at(31s), 20480)) << c.what;
    // The new settle runs from the end of the look: 31 s + 30 s = 61 s, not 60 s.
    EXPECT_EQ(settling.deadline(), at(61s)) << c.what;
    // Held still across the next settle: ready then.
    const auto settled = settling.confirm({{"/r/a.jpg", c.look}}, at(61s), at(61s), 20480);
    ASSERT_TRUE(settled) << c.what;
    // The differing look has become the state to compare with, so the same look now passes. A path
    // that is still no file settles too, but counts as 0 photos.
    EXPECT_EQ(settled->photos, c.look ? 1 : 0) << c.what;
  }
}

TEST_F(SettlingTest, ActivityWhileLookingStartsTheSettleOver) {
  settling.finished("/r/a.jpg", state(50000), at(0s));
  settling.finished("/r/b.jpg", state(50000), at(31s));  // while /r/a.jpg was looked at
  // The first photo held still, but the second changed at 31 s, inside the look from 30 s to 32 s,
  // so neither is released.
  EXPECT_FALSE(settling.confirm({{"/r/a.jpg", state(50000)}}, at(30s), at(32s), 20480));
  EXPECT_EQ(settling.waiting().size(), 2u);
}

TEST_F(SettlingTest, AnOpenPhotoHoldsTheSyncBackUntilItIsClosed) {
  settling.writing("/r/a.jpg", at(0s));
  // A file still being written is held back even though nothing was reported for a whole settle
  // time.
  EXPECT_FALSE(settling.confirm({{"/r/a.jpg", state(10000)}}, at(30s), at(30s), 20480));
  settling.finished("/r/a.jpg", state(50000), at(40s));
  const auto settled = settling.confirm({{"/r/a.jpg", state(50000)}}, at(70s), at(70s), 20480);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->photos, 1);
}

TEST_F(SettlingTest, AWriterSilentForTenSettleTimesNoLongerHoldsTheSyncBack) {
  settling.writing("/r/a.jpg", at(0s));
  // Ten settle times are 300 s: at 290 s the silent writer still blocks, at 320 s it no longer
  // does.
  EXPECT_FALSE(settling.confirm({{"/r/a.jpg", state(50000)}}, at(290s), at(290s), 20480));
  const auto settled = settling.confirm({{"/r/a.jpg", state(50000)}}, at(320s), at(320s), 20480);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->photos, 1);
}

TEST_F(SettlingTest, FilesBelowTheMinimumAreNoPhotos) {
  settling.finished("/r/small.jpg", state(100), at(0s));
  settling.finished("/r/big.jpg", state(30000), at(0s));
  const auto settled = settling.confirm(
      {{"/r/small.jpg", state(100)}, {"/r/big.jpg", state(30000)}}, at(30s), at(30s), 20480);
  ASSERT_TRUE(settled);
  // 100 bytes is below 20480 and 30000 is above it, so only one of the two settled files is
  // counted.
  EXPECT_EQ(settled->photos, 1);
}

TEST_F(SettlingTest, EverythingWaitsForTheQuietToo) {
  settling.everything(at(0s));
  EXPECT_FALSE(settling.empty());
  EXPECT_EQ(settling.deadline(), at(30s));
  settling.touched(at(10s));
  EXPECT_EQ(settling.deadline(), at(40s));
  // With no single photo waiting there is nothing to look at, so an empty map is enough to
  // confirm.
  const auto settled = settling.confirm({}, at(40s), at(40s), 20480);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->everything);
  EXPECT_TRUE(settling.empty());
}

}  // namespace
}  // namespace tarvimo
