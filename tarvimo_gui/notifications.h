// Desktop notifications: the freedesktop notification service over D-Bus
// (org.freedesktop.Notifications) where the session has one, else the
// tray icon's message balloon. A click on a notification runs the action
// given with it. Window's thread only.
#pragma once

#include <QString>
#include <functional>
#include <memory>

class QSystemTrayIcon;

namespace tarvimo::gui {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows `text` under `title`. `on_click`, when given, runs on the
  // window's thread if the user clicks the notification.
  virtual void notify(const QString& title, const QString& text,
                      std::function<void()> on_click = {}) = 0;
};

// The desktop's own notifications; `tray` (which must outlive it, or null)
// serves where D-Bus has no notification service. With neither, the
// notifications are dropped: the log keeps every line they summarise.
std::unique_ptr<Notifier> desktop_notifier(QSystemTrayIcon* tray);

}  // namespace tarvimo::gui
