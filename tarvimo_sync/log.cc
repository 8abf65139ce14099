/*
 * Sends each line to a replaceable sink, or to standard output when none is set.
 */
#include "tarvimo_sync/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace tarvimo {
namespace {

void write_to_stdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::mutex sink_mutex;
std::shared_ptr<const LogSink> current_sink;

// Copying the pointer under the lock lets log call the sink unlocked: it survives a concurrent
// replacement, and may itself call log.
std::shared_ptr<const LogSink> sink() {
  std::lock_guard lock(sink_mutex);
  return current_sink;
}

}  // namespace

void log(std::string_view line) {
  std::string text(line);
  if (auto s = sink()) {
    (*s)(text);
  } else {
    write_to_stdout(text);
  }
}

void set_log_sink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(next);
}

}  // namespace tarvimo
