// The window's icon in the system tray with its menu: open the window,
// sync now, pause or resume the automatic sync, quit. The menu and its
// actions exist also where the desktop has no tray (the icon is then never
// shown), so the window and its tests drive them alike. Window's thread
// only.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tarvimo::gui {

inline constexpr const char* TRAY_OPEN = "打开窗口";
inline constexpr const char* TRAY_SYNC = "立即同步";
inline constexpr const char* TRAY_PAUSE = "暂停自动同步";
inline constexpr const char* TRAY_RESUME = "恢复自动同步";
inline constexpr const char* TRAY_QUIT = "退出";

struct TrayHandlers {
  std::function<void()> open;
  std::function<void()> sync_now;
  std::function<void(bool paused)> set_paused;  // true: pause
  std::function<void()> quit;
};

class Tray : public QObject {
 public:
  // Shows the icon when `shown` (the desktop has a tray).
  Tray(TrayHandlers handlers, bool shown);
  ~Tray() override;

  // The tooltip: the program's name over the automatic sync's status.
  void set_status(const QString& status);
  // The pause action names what it will do: pause while the automatic
  // sync runs, resume while it is paused; disabled while it is off.
  void set_auto_sync(bool on, bool paused);

  bool shown() const { return shown_; }
  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }
  QAction* open_action = nullptr;
  QAction* sync_action = nullptr;
  QAction* pause_action = nullptr;
  QAction* quit_action = nullptr;

 private:
  TrayHandlers handlers_;
  bool shown_;
  bool paused_ = false;
  QMenu* menu_;
  QSystemTrayIcon* icon_;
};

}  // namespace tarvimo::gui
