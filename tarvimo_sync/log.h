// The process-wide log sink. Every engine line goes through `log`; the
// default writes the line and a line break to standard output and flushes.
// The window replaces the sink once with its own queueing function.
// Thread-safe: `log` may be called from any thread, also while the sink is
// being replaced.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvimo {

using LogSink = std::function<void(const std::string& line)>;

// Hands one line to the current sink. A line may begin with line breaks,
// each giving an empty line.
void log(std::string_view line);

// Replaces the sink for the rest of the process (or until replaced again).
// An empty function restores the default.
void set_log_sink(LogSink sink);

}  // namespace tarvimo
