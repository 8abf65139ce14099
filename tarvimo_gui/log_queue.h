// LogQueue carries log lines and progress reports from any thread to the
// window's thread: an unbounded first-in-first-out queue with many
// producers and one consumer (the pump). Thread-safe; put never blocks on
// the consumer.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "tarvimo_sync/run_settings.h"

namespace tarvimo::gui {

// One queue item, a pair (kind, payload). "log" carries `line`; "prog"
// carries the triple (done, total, text), any part of which may be absent;
// "activity" a run's long wait outside its batches.
struct LogItem {
  std::string kind;
  std::string line;
  std::optional<long> done;
  std::optional<long> total;
  std::optional<std::string> text;
  std::optional<RunActivity> wait;

  static LogItem log(std::string line) { return {"log", std::move(line), {}, {}, {}, {}}; }
  static LogItem prog(long done, long total, std::string text) {
    return {"prog", {}, done, total, std::move(text), {}};
  }
  static LogItem activity(RunActivity wait) {
    return {"activity", {}, {}, {}, {}, std::move(wait)};
  }
};

class LogQueue {
 public:
  void put(LogItem item);
  // The oldest item, or nothing when the queue is empty; never waits.
  std::optional<LogItem> get_nowait();

 private:
  std::mutex mutex_;
  std::deque<LogItem> items_;
};

}  // namespace tarvimo::gui
