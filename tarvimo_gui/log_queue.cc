/*
 * Moves items in at the back and out at the front, each under one briefly held mutex.
 */
#include "tarvimo_gui/log_queue.h"

namespace tarvimo::gui {

void LogQueue::put(LogItem item) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

std::optional<LogItem> LogQueue::get_nowait() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  // Taken before pop_front, which destroys the element and returns nothing.
  LogItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

}  // namespace tarvimo::gui
