/*
 * Checks how a photo's path and bytes become an id, and how its size and time become a change
 * signature. Expected ids come from the sha1sum program, so the hashing is compared with a
 * separate implementation, and the size and time are compared with literals or with the stat
 * program. Files are made in a temporary directory, and the helpers fix their bytes by seed and
 * their times by hand so that runs can be repeated.
 */
#include "tarvimo_sync/photo_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <random>
#include <string>

#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// SHA-1 of `bytes` as the system's sha1sum tool computes it.
std::string sha1sum(const TempDir& dir, const std::string& bytes) {
  // Calls within one test share this file, so a photo under test must not have the same name.
  const fs::path input = dir / "sha1sum_input";
  write_file(input, bytes);
  const auto result = testing::run_process({"/usr/bin/sha1sum", input.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  // The tool prints 40 hex digits and then the file name; only the digits are kept.
  return result.out.substr(0, 40);
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on each run.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
  // utimensat takes the access time first and the modification time second. Nanoseconds must not
  // be negative, so -0.5 s is written as second -1 plus 500000000.
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Sha1Hex, KnownVectors) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(ContentId, HashesThePrefixThenTheSizeDigits) {
  TempDir dir;
  // The sizes surround the 65536-byte prefix: at 65537 the last byte is no longer hashed, though
  // it still counts in the size digits.
  for (const size_t size :
       {size_t{0}, size_t{1000}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
    const fs::path photo = dir / "photo.jpg";
    write_file(photo, bytes);
    // The size follows as decimal text without a separator, so an empty file hashes just "0".
    const std::string expected = sha1sum(dir, bytes.substr(0, 65536) + std::to_string(size));
    EXPECT_EQ(content_id(photo), expected) << size;
    // A shorter prefix leaves the size whole: for 1000 bytes this hashes 10 bytes and then "1000".
    EXPECT_EQ(content_id(photo, 10), sha1sum(dir, bytes.substr(0, 10) + std::to_string(size)))
        << size;
  }
}

TEST(ContentId, CopiesShareAnIdWhereverTheyLie) {
  TempDir dir;
  const std::string bytes = random_bytes(70000, 7);
  write_file(dir / "a" / "one.jpg", bytes);
  write_file(dir / "b" / "two.png", bytes);
  std::string changed_tail = bytes;
  changed_tail.back() ^= 1;  // beyond the prefix, same size: the same id by design
  write_file(dir / "c.jpg", changed_tail);
  // The added byte also lies beyond the prefix, but the digits change from 70000 to 70001 and with
  // them the id.
  write_file(dir / "d.jpg", bytes + "x");
  EXPECT_EQ(content_id(dir / "a" / "one.jpg"), content_id(dir / "b" / "two.png"));
  EXPECT_EQ(content_id(dir / "a" / "one.jpg"), content_id(dir / "c.jpg"));
  EXPECT_NE(content_id(dir / "a" / "one.jpg"), content_id(dir / "d.jpg"));
}

TEST(ContentId, UnreadableFileFallsBackToThePathText) {
  TempDir dir;
  fs::create_directory(dir / "folder.jpg");
  // A directory exists yet has no bytes to read, so it takes the same path as a missing file: the
  // path text alone is hashed, without size digits.
  for (const fs::path& path : {dir / "missing.jpg", dir / "folder.jpg", dir / "照片" / "缺.jpg"}) {
    EXPECT_EQ(content_id(path), sha1sum(dir, path.string())) << path;
  }
}

TEST(NameId, First16HexOfTheBaseName) {
  TempDir dir;
  const std::string expected = sha1sum(dir, "照片 01.JPG").substr(0, 16);
  EXPECT_EQ(name_id(dir / "a" / "照片 01.JPG"), expected);
  EXPECT_EQ(name_id("/elsewhere/照片 01.JPG"), expected) << "folders do not count";
  EXPECT_NE(name_id("/elsewhere/照片 01.jpg"), expected);
}

TEST(LocalId, ContentModeOnlyForTheExactSetting) {
  TempDir dir;
  const fs::path photo = dir / "p.jpg";
  write_file(photo, random_bytes(30000, 3));
  EXPECT_EQ(local_id(photo, "content"), content_id(photo));
  EXPECT_EQ(local_id(photo, "content").size(), 40u);
  // The setting is compared with its letter case, so "Content" gives the name id.
  for (const char* mode : {"name", "", "Content", "anything"}) {
    EXPECT_EQ(local_id(photo, mode), name_id(photo)) << mode;
  }
}

TEST(Signature, SizeAndWholeSecondsCutTowardZero) {
  TempDir dir;
  const fs::path photo = dir / "p.jpg";
  write_file(photo, std::string(1234, 'x'));
  // Cutting differs from rounding down below zero: -1.75 s gives -1, not -2.
  const struct {
    time_t seconds;
    long nanoseconds;
    const char* expected;
  } cases[] = {
      {1700000000, 999999999, "1234:1700000000"},
      {0, 0, "1234:0"},
      {-1, 500000000, "1234:0"},   // -0.5 s
      {-2, 250000000, "1234:-1"},  // -1.75 s
      {-3, 0, "1234:-3"},
  };
  for (const auto& c : cases) {
    set_mtime(photo, c.seconds, c.nanoseconds);
    EXPECT_EQ(signature(photo), c.expected) << c.seconds << "." << c.nanoseconds;
  }
}

TEST(Signature, MatchesStatAndChangesWithSizeOrTime) {
  TempDir dir;
  const fs::path photo = dir / "p.jpg";
  write_file(photo, std::string(50000, 'x'));
  const auto stat_tool = testing::run_process({"/usr/bin/stat", "-c", "%s:%Y", photo.string()});
  ASSERT_EQ(stat_tool.status, 0);
  const auto before = signature(photo);
  EXPECT_EQ(before, stat_tool.out.substr(0, stat_tool.out.find('\n')));

  set_mtime(photo, 1600000000, 0);
  const auto touched = signature(photo);
  EXPECT_NE(touched, before);
  write_file(photo, std::string(50001, 'x'));
  // Writing moved the time, so it is set back; now only the size tells this signature from
  // `touched`.
  set_mtime(photo, 1600000000, 0);
  EXPECT_EQ(signature(photo), "50001:1600000000");
  EXPECT_NE(signature(photo), touched);
}

TEST(Signature, MissingFileHasNone) {
  TempDir dir;
  EXPECT_EQ(signature(dir / "missing.jpg"), std::nullopt);
  // The link itself exists, but its target does not, so the signature must follow the link.
  fs::create_symlink(dir / "nowhere", dir / "dangling.jpg");
  EXPECT_EQ(signature(dir / "dangling.jpg"), std::nullopt);
}

}  // namespace
}  // namespace tarvimo
