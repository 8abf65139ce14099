// The activity reports of a model download: their text, how often they
// come, the speed over the last seconds, and the end report.
#include "tarvimo_sync/classify/clip/download_meter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tarvimo {
namespace {

using clip::DownloadMeter;
using std::chrono::milliseconds;

constexpr long long MODEL_SIZE = 605157884;

struct Step {
  int at_ms;
  long long done;
  std::string text;  // the report this step makes; empty: none
};

// Feeds `steps` to one meter and gives what it reported, the end included.
std::vector<RunActivity> reports_of(long long total, const std::vector<Step>& steps) {
  std::vector<RunActivity> reports;
  {
    DownloadMeter meter([&](const RunActivity& a) { reports.push_back(a); }, total);
    const auto start = DownloadMeter::Clock::time_point{};
    for (const auto& step : steps) meter.update(step.done, start + milliseconds(step.at_ms));
  }
  return reports;
}

void expect_reports(long long total, const std::vector<Step>& steps) {
  const auto reports = reports_of(total, steps);
  size_t next = 0;
  for (const auto& step : steps) {
    if (step.text.empty()) continue;
    ASSERT_LT(next, reports.size()) << step.text;
    EXPECT_EQ(reports[next].kind, RunActivity::Kind::model_download);
    EXPECT_EQ(reports[next].text, step.text);
    EXPECT_EQ(reports[next].done, step.done);
    EXPECT_EQ(reports[next].total, total > 0 ? total : 0);
    ++next;
  }
  ASSERT_EQ(reports.size(), next + 1) << "one end report after the others";
  EXPECT_EQ(reports.back().kind, RunActivity::Kind::ended);
}

TEST(DownloadMeter, ReportsAtMostFourTimesASecondAndTheCompleteFileAtOnce) {
  expect_reports(MODEL_SIZE, {
                                 {0, 0, "正在下载识别模型 0/605 MB"},
                                 {100, 1'000'000, ""},
                                 {250, 2'500'000, "正在下载识别模型 2/605 MB · 10.0 MB/s"},
                                 {600, 2'500'000, ""},  // nothing new since the last report
                                 {800, 12'000'000, "正在下载识别模型 12/605 MB · 15.0 MB/s"},
                                 {900, MODEL_SIZE, "正在下载识别模型 605/605 MB · 672.4 MB/s"},
                             });
}

TEST(DownloadMeter, SpeedFollowsTheLastSecondsAndStartsAgainWithTheFile) {
  expect_reports(MODEL_SIZE, {
                                 {0, 100'000'000, "正在下载识别模型 100/605 MB"},
                                 {1000, 130'000'000, "正在下载识别模型 130/605 MB · 30.0 MB/s"},
                                 // 20 MB in the 4 s since the report at 1 s.
                                 {5000, 150'000'000, "正在下载识别模型 150/605 MB · 5.0 MB/s"},
                                 // Started over: no speed until it is measured again.
                                 {5300, 1'000'000, "正在下载识别模型 1/605 MB"},
                                 {5800, 6'000'000, "正在下载识别模型 6/605 MB · 10.0 MB/s"},
                             });
}

TEST(DownloadMeter, UnknownTotalLeavesItOut) {
  expect_reports(0, {
                        {0, 0, "正在下载识别模型 0 MB"},
                        {500, 7'500'000, "正在下载识别模型 7 MB · 15.0 MB/s"},
                    });
}

TEST(DownloadMeter, NothingReportedMeansNoEndReport) {
  EXPECT_TRUE(reports_of(MODEL_SIZE, {}).empty());
}

TEST(DownloadMeter, AFailingCallbackDoesNotStopTheReports) {
  int calls = 0;
  {
    DownloadMeter meter(
        [&](const RunActivity&) {
          ++calls;
          throw std::runtime_error("front end gone");
        },
        MODEL_SIZE);
    EXPECT_NO_THROW(meter.update(0, DownloadMeter::Clock::time_point{}));
    EXPECT_NO_THROW(meter.update(MODEL_SIZE, DownloadMeter::Clock::time_point{} + milliseconds(1)));
  }
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tarvimo
