// The activity reports of one model download, for a front end's status
// line: the bytes on disk so far and in all, the current speed, at most a
// few reports a second, and one end report. Used by one thread at a time
// (the downloading one); the clock is passed in, so that the throttling is
// plain arithmetic.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "tarvimo_sync/run_settings.h"

namespace tarvimo::clip {

// Reports come at least this far apart, except the one that completes the
// file.
inline constexpr std::chrono::milliseconds REPORT_INTERVAL{250};

// "正在下载识别模型 123/605 MB · 10.2 MB/s"; without the total when it is
// unknown (0), without the speed when none is measured yet. Sizes in
// decimal megabytes, as the hub states the model's size.
std::string download_text(long long done, long long total, std::optional<double> bytes_per_second);

class DownloadMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // `total` is the file's size in bytes, 0 when unknown. An empty callback
  // makes every call a no-op.
  DownloadMeter(ActivityCallback callback, long long total);
  // Sends the end report (Kind::ended) when anything was reported.
  ~DownloadMeter();
  DownloadMeter(const DownloadMeter&) = delete;
  DownloadMeter& operator=(const DownloadMeter&) = delete;

  // The file holds `done` bytes at `now`. Reports at once the first time
  // and when the file is complete, otherwise once REPORT_INTERVAL has passed
  // since the last report and the bytes have changed. A failure inside the
  // callback is ignored.
  void update(long long done, Clock::time_point now);

 private:
  void send(const RunActivity& activity);
  std::optional<double> speed(long long done, Clock::time_point now);

  ActivityCallback callback_;
  long long total_;
  bool reported_ = false;
  long long last_done_ = 0;
  Clock::time_point last_report_;
  // (time, bytes) of the recent reports, over which the speed is measured.
  std::deque<std::pair<Clock::time_point, long long>> samples_;
};

}  // namespace tarvimo::clip
