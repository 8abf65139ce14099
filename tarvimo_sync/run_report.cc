/*
 * Tallies photos by category and logs a run's closing summary. A distribution starts with a zero
 * row for each name in CATS, count_category raises one row per call, and log_report turns the rows
 * into percentages and bars. Progress goes separately, through the settings' optional callback.
 */
#include "tarvimo_sync/run_report.h"

#include <algorithm>

#include "tarvimo_sync/classify/categories.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/service_address.h"
#include "tarvimo_sync/text.h"

namespace tarvimo {

namespace {

// Width counts bytes, which suits the ASCII digits passed here; longer text comes back uncut.
std::string pad_left(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Takes a string because "█" is several bytes in UTF-8; zero times gives an empty string.
std::string repeat(const std::string& piece, long times) {
  std::string out;
  for (long i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

Distribution empty_distribution() {
  Distribution distribution;
  for (const char* name : CATS) distribution.emplace_back(name, 0);
  return distribution;
}

void count_category(Distribution& distribution, const std::string& category) {
  for (auto& [name, count] : distribution) {
    if (name == category) {
      ++count;
      return;
    }
  }
  // A name not seeded from CATS gets its own row, which log_report adds to the total but doesn't
  // print.
  distribution.emplace_back(category, 1);
}

void emit_progress(const RunSettings& settings, long done, long total, const std::string& text) {
  if (!settings.progress_cb) return;
  try {
    settings.progress_cb(done, total, text);
  } catch (...) {
    // A failing progress callback never disturbs the run.
  }
}

void log_report(const Stats& stats, const Distribution& distribution, double seconds,
                const RunSettings& settings) {
  log("\n" + BANNER_RULE);
  log("  同步完成");
  log(BANNER_RULE);
  log("  扫描 " + std::to_string(stats.scan) + " 张 ｜ 新增 " + std::to_string(stats.added) +
      " ｜ 更新 " + std::to_string(stats.updated) + " ｜ 跳过 " + std::to_string(stats.skip) +
      " ｜ 失败 " + std::to_string(stats.failed));
  log("  用时 " + one_decimal(seconds / 60.0) + " 分钟");
  log("\n  各栏目照片分布：");
  long total = 0;
  for (const auto& [name, count] : distribution) total += count;
  // With nothing counted, this keeps both divisions below from dividing by zero.
  total = std::max(total, 1L);
  for (const char* name : CATS) {
    long count = 0;
    for (const auto& [key, value] : distribution) {
      if (key == name) count = value;
    }
    const double percent = 100.0 * static_cast<double>(count) / static_cast<double>(total);
    // The bar is 28 blocks at 100%, rounded down: 50 of 200 gives 25.0% and 7 blocks, 3 of 200
    // gives none.
    log(std::string("    ") + name + "  " + pad_left(std::to_string(count), 6) + "  " +
        pad_left(one_decimal(percent), 5) + "%  " + repeat("█", 28 * count / total));
  }
  if (settings.dry_run) {
    log("\n  " + settings.dry_run_hint);
  } else {
    log("\n  现在打开 " + member_page_of(settings.api) + " 就能看到它们了。");
  }
}

}  // namespace tarvimo
