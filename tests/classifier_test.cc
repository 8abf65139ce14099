/*
 * Checks folder-name classification at two levels: by_folder on single paths, then Classifier
 * batches in modes that load no model. The path tables pin three confidence levels: 1.0 when a
 * folder name decides, 0.6 when the match comes from the raw path text, and 0.3 with 纪实 when
 * nothing matches. The Classifier tests share a fixture that captures the log, so they can also
 * require silence.
 */
#include "tarvimo_sync/classify/classifier.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tarvimo_sync/classify/folder_classifier.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

TEST(ByFolder, KeywordTableOrderAndNesting) {
  struct Case {
    const char* path;
    const char* category;
    double confidence;
  };
  // Keywords match as substrings in either case: Knight contains night and gives 夜景. Night Birds
  // contains it too, yet gives 生态, because table order decides within one folder name.
  const Case cases[] = {
      {"D:/摄影/2023/城市夜景/IMG_0001.jpg", "建筑", 1.0},  // table order beats position
      {"D:/风光/人像/a.jpg", "人像", 1.0},                  // innermost folder decides
      {"D:/花鸟/a.jpg", "生态", 1.0},
      {"E:/Night Birds/a.jpg", "生态", 1.0},
      {"E:/街景/a.jpg", "建筑", 1.0},
      {"E:/street/a.jpg", "纪实", 1.0},
      {"E:/夜市/a.jpg", "夜景", 1.0},
      {"D:/Photos/LANDSCAPE/x.jpg", "风景", 1.0},
      {"D:/Architecture/x.jpg", "建筑", 1.0},
      {"D:/Botanical Garden/x.jpg", "植物", 1.0},
      {"C:/Users/Knight/Pictures/trip/a.jpg", "夜景", 1.0},
      {"D:/旅行/2023/sunset_night.jpg", "夜景", 0.6},
      {"E:/DCIM/100CANON/IMG_0001.JPG", "纪实", 0.3},
      {"a.jpg", "纪实", 0.3},
      {"E:/夜景/../x/a.jpg", "夜景", 0.6},  // first pass sees E:, x; second the raw text
      {"/photos//./Ärzte/PORTRAIT Ü/a.jpg", "人像", 1.0},
      {"/photos/ÉGLISE/architecte.jpg", "建筑", 0.6},
  };
  for (const auto& c : cases) {
    const auto [category, confidence] = by_folder(c.path);
    EXPECT_EQ(category, c.category) << c.path;
    EXPECT_EQ(confidence, c.confidence) << c.path;
  }
}

TEST(ByFolder, LowercasesBeyondAscii) {
  // "ΝΙΓΗΤ" is Greek, not Latin: it must not match "night"; a Latin capital
  // with a diacritic lowercases through Unicode rules.
  EXPECT_EQ(by_folder("/ΝΙΓΗΤ/a.jpg").first, "纪实");
  EXPECT_EQ(by_folder("/FLOWERÉ/a.jpg").first, "植物");
}

class ClassifierTest : public ::testing::Test {
 protected:
  testing::LogCapture log_;
};

TEST_F(ClassifierTest, FolderOffAndUnknownModesLoadNothing) {
  // Mode names are case-sensitive: AUTO is kept as typed and must not start the loading that auto
  // would.
  for (const char* mode : {"folder", "off", "Folder", "AUTO", "whatever"}) {
    Classifier classifier(mode);
    EXPECT_EQ(classifier.mode(), mode);
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ClassifierTest, BatchFollowsMode) {
  const std::vector<std::filesystem::path> paths = {"/p/风景/a.jpg", "/p/x/b.jpg"};
  Classifier folder("folder");
  const auto by_name = folder.classify_batch(paths);
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name[0].category, "风景");
  EXPECT_EQ(by_name[0].confidence, 1.0);
  EXPECT_EQ(by_name[1].category, "纪实");
  EXPECT_EQ(by_name[1].confidence, 0.3);
  EXPECT_FALSE(by_name[0].scores.has_value());

  Classifier off("off");
  // The first path scores 风景 at 1.0 in folder mode; here its folder name must have no effect.
  for (const auto& result : off.classify_batch(paths)) {
    EXPECT_EQ(result.category, "纪实");
    EXPECT_EQ(result.confidence, OFF_CONFIDENCE);
    EXPECT_FALSE(result.scores.has_value());
  }
  EXPECT_TRUE(folder.classify_batch({}).empty());
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace tarvimo
