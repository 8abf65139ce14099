// The command line's watching session (--watch): one run as without it,
// then a run after each settled change under the roots, until the user
// interrupts between runs. The session claims the progress file once and
// holds it throughout, so no other process can run on it in between.
// Runs on the main thread; the sync trigger watches on its own.
#pragma once

#include <chrono>
#include <memory>

#include "tarvimo_sync/run_settings.h"
#include "tarvimo_sync/stop_token.h"

namespace tarvimo {

enum class SessionEnd {
  stopped,      // interrupted between runs
  interrupted,  // interrupted during a run, which ended where it stood
  failed,       // the progress file could not be claimed, or the login was refused
};

// The session over `settings` with `stop` as its interrupt. A failure of a
// run other than a refused login is logged, and watching goes on; a failure
// that ends the session is logged too.
SessionEnd watch_session(const RunSettings& settings, std::chrono::seconds settle,
                         const std::shared_ptr<StopToken>& stop);

}  // namespace tarvimo
