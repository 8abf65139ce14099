// What the window works with besides its widgets: its settings file, the
// service's addresses, the credential store, the desktop's boxes and
// pickers, the tray, notifications and autostart entry, and how the program
// ends. The window's own defaults serve the user; tests swap each part.
#pragma once

#include <QCoreApplication>
#include <QSystemTrayIcon>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tarvimo_gui/autostart.h"
#include "tarvimo_gui/credential_store.h"
#include "tarvimo_gui/desktop.h"
#include "tarvimo_gui/notifications.h"
#include "tarvimo_gui/window_settings.h"
#include "tarvimo_sync/build_config.h"

namespace tarvimo::gui {

// What the window works with besides its widgets. Only tests change the
// addresses and the progress file; the window offers no way to.
struct GuiOptions {
  std::filesystem::path config_path = CONFIG_PATH;
  std::string api = DEFAULT_API;
  std::string member_page = MEMBER_PAGE;
  std::string state_file;  // empty: the default progress file
  std::shared_ptr<CredentialStore> store = std::make_shared<KeychainStore>();
  Desktop desktop = platform_desktop();
  // Whether the desktop has a system tray to hide the window in.
  std::function<bool()> tray_available = &QSystemTrayIcon::isSystemTrayAvailable;
  // Null: the desktop's notifications, or the tray's messages.
  std::shared_ptr<Notifier> notifier;
  // Null: the user's entry for the running program.
  std::shared_ptr<Autostart> autostart;
  // How long the listed folders must be quiet before an automatic sync.
  std::chrono::milliseconds settle = std::chrono::seconds(30);
  // Ends the program (the tray's 退出).
  std::function<void()> quit = &QCoreApplication::quit;
};

}  // namespace tarvimo::gui
