// ServiceWait: a run's wait for a Tarvimo service that stopped answering.
// When every upload of a batch failed because the service could not be
// reached (or failed on its side), the run hands out no more photos and
// waits here: it says so once, probes the service with growing pauses and
// goes on when it answers; an outage that lasts past the limit ends the run.
// The outage's clock runs from its first failed batch until an upload goes
// through again, so a service that answers probes but keeps failing every
// upload still ends the run.
//
// Thread-safety: one run's thread calls wait() and over(); the stop flag and
// the stop token it watches may be set from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "tarvimo_sync/run_settings.h"

namespace tarvimo {

class StopToken;
class TarvimoClient;

inline constexpr std::chrono::seconds FIRST_PROBE_PAUSE{5};
inline constexpr std::chrono::seconds LONGEST_PROBE_PAUSE{60};

class ServiceWait {
 public:
  // All four must outlive the wait. `limit` is how long an outage may last.
  ServiceWait(TarvimoClient& client, const StopToken& interrupt,
              const std::atomic<bool>& stop_requested, const ActivityCallback& activity,
              std::chrono::seconds limit);

  enum class Outcome {
    answered,  // the service answered a probe: try the batch again
    stopped,   // the run was asked to stop (request_stop) meanwhile
  };

  // Waits until the service answers; `reason` is the failure of the batch.
  // Throws Interrupted when the stop token is set, and Error with the
  // message that ends the run once the outage outlasted the limit.
  Outcome wait(const std::string& reason);

  // An upload went through: a later failed batch starts a new outage.
  void over();

 private:
  // Sleeps for `pause` or until a stop; whether the run was asked to stop.
  bool pause_for(std::chrono::milliseconds pause, const std::string& text);
  bool probe();
  void report(const std::string& text) const;
  void report_end() const;

  TarvimoClient& client_;
  const StopToken& interrupt_;
  const std::atomic<bool>& stop_requested_;
  const ActivityCallback& activity_;
  const std::chrono::seconds limit_;
  std::optional<std::chrono::steady_clock::time_point> outage_start_;
  std::chrono::seconds next_pause_ = FIRST_PROBE_PAUSE;
};

}  // namespace tarvimo
