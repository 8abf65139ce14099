#include "tarvimo_sync/service_wait.h"

#include <algorithm>

#include "tarvimo_sync/archive/archive_client.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/stop_token.h"

namespace tarvimo {
namespace {

constexpr const char* WAIT_PREFIX = "连不上Tarvimo服务器（";
constexpr const char* WAIT_SUFFIX = "），等待恢复……";
constexpr const char* RESUMED = "      Tarvimo服务器已恢复，继续同步";
constexpr const char* GAVE_UP = "Tarvimo服务器一直连不上，已停止；下次同步会从这里继续";
// request_stop sets a plain flag, looked at between slices of a pause; the
// stop token wakes a slice at once.
constexpr std::chrono::milliseconds PAUSE_SLICE{100};

long long whole_seconds(std::chrono::steady_clock::duration span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace

ServiceWait::ServiceWait(TarvimoClient& client, const StopToken& interrupt,
                         const std::atomic<bool>& stop_requested, const ActivityCallback& activity,
                         std::chrono::seconds limit)
    : client_(client),
      interrupt_(interrupt),
      stop_requested_(stop_requested),
      activity_(activity),
      limit_(limit) {}

ServiceWait::Outcome ServiceWait::wait(const std::string& reason) {
  const bool first = !outage_start_;
  if (first) {
    outage_start_ = std::chrono::steady_clock::now();
    next_pause_ = FIRST_PROBE_PAUSE;
  }
  const std::string text = WAIT_PREFIX + reason + WAIT_SUFFIX;
  if (first) log("      " + text);
  // The front end shows the run again however the wait ends.
  struct EndReport {
    const ServiceWait& wait;
    ~EndReport() { wait.report_end(); }
  } end_report{*this};
  for (;;) {
    const auto waited = std::chrono::steady_clock::now() - *outage_start_;
    if (waited >= limit_) throw Error(GAVE_UP, "ConnectionError");
    const auto pause = std::min<std::chrono::steady_clock::duration>(next_pause_, limit_ - waited);
    next_pause_ = std::min(next_pause_ * 2, LONGEST_PROBE_PAUSE);
    if (pause_for(std::chrono::duration_cast<std::chrono::milliseconds>(pause), text)) {
      return Outcome::stopped;
    }
    if (probe()) {
      if (first) log(RESUMED);
      return Outcome::answered;
    }
  }
}

void ServiceWait::over() { outage_start_.reset(); }

bool ServiceWait::pause_for(std::chrono::milliseconds pause, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + pause;
  long long shown = -1;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    if (stop_requested_) return true;
    const long long waited = whole_seconds(now - *outage_start_);
    if (waited != shown) {
      report(text + "（已等待 " + std::to_string(waited) + " 秒）");
      shown = waited;
    }
    interrupt_.wait_for(
        std::min(PAUSE_SLICE, std::chrono::ceil<std::chrono::milliseconds>(end - now)));
    interrupt_.throw_if_requested();
  }
  return stop_requested_;
}

// Any reply below 500 means the service is back, whatever it thinks of
// the request; connection failures, time-outs and 5xx mean it is not.
bool ServiceWait::probe() {
  try {
    client_.columns();
    return true;
  } catch (const Interrupted&) {
    throw;
  } catch (const HttpError& e) {
    return e.status() < 500;
  } catch (const std::exception&) {
    return false;
  }
}

void ServiceWait::report(const std::string& text) const {
  if (!activity_) return;
  try {
    activity_(RunActivity{RunActivity::Kind::service_wait, text,
                          whole_seconds(std::chrono::steady_clock::now() - *outage_start_),
                          limit_.count()});
  } catch (...) {
    // A failing activity callback never disturbs the run.
  }
}

void ServiceWait::report_end() const {
  if (!activity_) return;
  try {
    activity_(RunActivity{RunActivity::Kind::ended, "", 0, 0});
  } catch (...) {
    // A failing activity callback never disturbs the run.
  }
}

}  // namespace tarvimo
