// Modes "auto" and "clip" of the Classifier when the model cannot be
// loaded: the hub is a closed loopback port and the cache is empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tarvimo_sync/classify/classifier.h"
#include "tarvimo_sync/errors.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

class UnloadableModel : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HF_HOME", cache_.path().c_str(), 1);
    setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  }
  testing::TempDir cache_;
  testing::LogCapture log_;
};

TEST_F(UnloadableModel, AutoFallsBackToFolderNamesAfterTheLoaderLines) {
  Classifier classifier("auto");
  EXPECT_EQ(classifier.mode(), "folder");
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  正在载入 AI 识别模型（首次约需下载 600MB，请耐心等待）...");
  EXPECT_EQ(lines[1].rfind("  AI 模型载入失败（", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "  提示：未检测到 AI 识别组件，自动改用「按文件夹名分类」");
  const auto results = classifier.classify_batch({"/p/风景/a.jpg"});
  EXPECT_EQ(results.at(0).category, "风景");
  EXPECT_FALSE(results.at(0).scores.has_value());
}

TEST_F(UnloadableModel, ClipFailsWithTheInstallMessage) {
  try {
    Classifier classifier("clip");
    FAIL() << "a classifier without its model was made";
  } catch (const Error& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("未安装 AI 识别组件。请先运行：\n  ", 0), 0u) << message;
    EXPECT_NE(message.find("\n或改用 --classify folder（按文件夹名分类）"), std::string::npos)
        << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 2);
  }
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);  // the loader's own lines; no hint
  EXPECT_EQ(lines[1].rfind("  AI 模型载入失败（", 0), 0u);
}

}  // namespace
}  // namespace tarvimo
