// What the main window keeps of its automatic sync between tasks; the
// handlers that use it are SyncGUI's (window_watch.cc). Window's thread
// only.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "tarvimo_sync/watch/sync_trigger.h"

namespace tarvimo::gui {

struct WatchState {
  // What the watch was last set to; none while it is off.
  std::optional<WatchSettings> watched;
  bool paused = false;
  std::string paused_why;              // the status line of a pause the user did not ask for
  bool auto_task = false;              // the running task was started by the watch
  std::optional<std::string> pending;  // a start asked for while a task ran
  bool quit_after_task = false;
  bool told_hidden = false;  // the notice about hiding to the tray was shown
  std::optional<std::pair<std::string, long>> last_sync;  // "HH:MM", new photos
};

}  // namespace tarvimo::gui
