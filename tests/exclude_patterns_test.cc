/*
 * Checks which relative paths an ExcludePatterns set leaves out, and which patterns its
 * constructor refuses. A pattern without an inner or leading "/" is tried on each name along the
 * path, while one with it is tied to the root; a match on a folder covers what lies below.
 * Patterns are checked on construction, so matches() is only asked of sets that were accepted.
 */
#include "tarvimo_sync/exclude_patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvimo {
namespace {

TEST(ExcludePatterns, MatchPathsBelowTheRoot) {
  const struct {
    const char* pattern;
    const char* path;
    bool left_out;
  } cases[] = {
      // Without "/": any name on the path.
      {"*.tif", "a.tif", true},
      {"*.tif", "2019/trip/a.TIF", true},
      {"*.tif", "a.tiff", false},
      {"private", "private/a.jpg", true},
      {"private", "2019/Private/x/a.jpg", true},
      {"private", "privately/a.jpg", false},
      {"img_?.jpg", "img_1.jpg", true},
      {"img_?.jpg", "img_12.jpg", false},
      {"?.jpg", "照.jpg", true},  // one character, not one byte
      {"*备份*", "旧照片备份2020/a.jpg", true},
      {"ÉTÉ", "été/a.jpg", true},  // case beyond ASCII
      // With "/": from the root, a matching folder takes all below it.
      {"2019/raw", "2019/raw/a.jpg", true},
      {"2019/raw", "2020/2019/raw/a.jpg", false},
      {"/tmp", "tmp/a.jpg", true},
      {"/tmp", "x/tmp/a.jpg", false},
      {"2019/*", "2019/a.jpg", true},
      {"2019/*", "2019/x/a.jpg", true},
      {"2019/*.png", "2019/x/a.jpg", false},
      {"*/a.jpg", "x/a.jpg", true},
      {"*/a.jpg", "a.jpg", false},
      {"**/cache", "cache/a.jpg", true},
      {"**/cache", "x/y/cache/a.jpg", true},
      {"**/cache", "x/cached/a.jpg", false},
      {"a/**/b.jpg", "a/b.jpg", true},
      {"a/**/b.jpg", "a/x/y/b.jpg", true},
      {"a/**/b.jpg", "a/x/y/c.jpg", false},
      {"a/**", "a/x/c.jpg", true},
      {"a/**", "b/a/c.jpg", false},
      {"raw/", "x/raw/a.jpg", true},  // a "/" at the end anchors nothing
  };
  for (const auto& c : cases) {
    const ExcludePatterns patterns({c.pattern});
    EXPECT_EQ(patterns.matches(c.path), c.left_out) << c.pattern << " on " << c.path;
  }
}

TEST(ExcludePatterns, AnyOfSeveralPatternsLeavesOut) {
  const ExcludePatterns patterns({"*.png", "tmp"});
  EXPECT_TRUE(patterns.matches("a.png"));
  EXPECT_TRUE(patterns.matches("tmp/a.jpg"));
  EXPECT_FALSE(patterns.matches("keep/a.jpg"));
  // A set without patterns leaves nothing out.
  EXPECT_FALSE(ExcludePatterns().matches("a.jpg"));
}

TEST(ExcludePatterns, PatternsThatCannotBeUsedAreRefusedByName) {
  // "**" is accepted only as a whole part between slashes; joined to other characters, as in
  // "a**", it is refused.
  for (const char* bad : {"", "   ", "/", "***", "a/***/b", "a**", "x/**b/y"}) {
    try {
      // The bad pattern comes after a good one, so the message has to pick out the right one.
      ExcludePatterns patterns({"*.png", bad});
      ADD_FAILURE() << "accepted: \"" << bad << "\"";
    } catch (const ExcludePatternError& e) {
      EXPECT_NE(std::string(e.what()).find("排除规则 \"" + std::string(bad) + "\" 无效："),
                std::string::npos)
          << e.what();
    }
  }
}

// The name has no "b", so the match must fail. Trying every way to place the eight "a"s among 5000
// letters would take about 10^25 attempts.
TEST(ExcludePatterns, ManyStarsOnALongNameStayQuick) {
  // Backtracking without bound would take ages here.
  const ExcludePatterns patterns({"*a*a*a*a*a*a*a*a*b"});
  EXPECT_FALSE(patterns.matches(std::string(5000, 'a')));
}

}  // namespace
}  // namespace tarvimo
