// The console's interrupt (Ctrl+C) routed to a run's stop token. While an
// InterruptHandling lives, the first press sets the token, so the run ends
// where it stands within a second; a second press writes the farewell text
// and ends the process at once with status 1. Make one at a time, on the
// main thread, before the run's first long step (loading the progress file).
#pragma once

#include <memory>

#include "tarvimo_sync/platform/interrupt_hook.h"

namespace tarvimo {

class StopToken;

class InterruptHandling {
 public:
  // `token` and `farewell` must outlive this object. Throws Error (kind
  // "OSError") when the handling cannot be set up.
  InterruptHandling(StopToken& token, const char* farewell);
  // Puts the default handling back.
  ~InterruptHandling();
  InterruptHandling(const InterruptHandling&) = delete;
  InterruptHandling& operator=(const InterruptHandling&) = delete;

 private:
  std::unique_ptr<platform::InterruptHook> hook_;
};

}  // namespace tarvimo
