#include "tarvimo_sync/classify/clip/download_meter.h"

#include "tarvimo_sync/text.h"

namespace tarvimo::clip {
namespace {

constexpr const char* DOWNLOAD_HEAD = "正在下载识别模型 ";
constexpr const char* MEGABYTES = " MB";
constexpr const char* SPEED_HEAD = " · ";
constexpr const char* SPEED_UNIT = " MB/s";

constexpr double BYTES_PER_MEGABYTE = 1e6;

// The speed follows the last few seconds rather than the whole download,
// so that it tells how the connection does now.
constexpr std::chrono::seconds SPEED_WINDOW{3};

std::string whole_megabytes(long long bytes) {
  return std::to_string(bytes / static_cast<long long>(BYTES_PER_MEGABYTE));
}

}  // namespace

std::string download_text(long long done, long long total, std::optional<double> bytes_per_second) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about a
  // literal joined to a temporary string.
  std::string text = DOWNLOAD_HEAD;
  text += whole_megabytes(done);
  if (total > 0) {
    text += '/';
    text += whole_megabytes(total);
  }
  text += MEGABYTES;
  if (bytes_per_second) {
    text += SPEED_HEAD;
    text += one_decimal(*bytes_per_second / BYTES_PER_MEGABYTE);
    text += SPEED_UNIT;
  }
  return text;
}

DownloadMeter::DownloadMeter(ActivityCallback callback, long long total)
    : callback_(std::move(callback)), total_(total > 0 ? total : 0) {}

DownloadMeter::~DownloadMeter() {
  if (reported_) send({RunActivity::Kind::ended, "", last_done_, total_});
}

void DownloadMeter::update(long long done, Clock::time_point now) {
  if (!callback_) return;
  const bool complete = total_ > 0 && done >= total_;
  if (reported_) {
    if (done == last_done_) return;
    if (!complete && now - last_report_ < REPORT_INTERVAL) return;
  }
  const auto bytes_per_second = speed(done, now);
  reported_ = true;
  last_done_ = done;
  last_report_ = now;
  send({RunActivity::Kind::model_download, download_text(done, total_, bytes_per_second), done,
        total_});
}

std::optional<double> DownloadMeter::speed(long long done, Clock::time_point now) {
  // A download that started over has no speed to carry on from.
  if (!samples_.empty() && done < samples_.back().second) samples_.clear();
  while (samples_.size() > 1 && now - samples_[1].first >= SPEED_WINDOW) samples_.pop_front();
  samples_.emplace_back(now, done);
  const auto& [since, bytes_then] = samples_.front();
  const double seconds = std::chrono::duration<double>(now - since).count();
  if (seconds <= 0) return std::nullopt;
  return static_cast<double>(done - bytes_then) / seconds;
}

void DownloadMeter::send(const RunActivity& activity) {
  try {
    callback_(activity);
  } catch (...) {
    // A failing front end never disturbs the download.
  }
}

}  // namespace tarvimo::clip
