// The desktop window's entry: one main window with SyncGUI in it, one per
// user and settings file. `--background` (the autostart entry's start)
// keeps the window hidden in the tray with the automatic sync on.
#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <cstdio>
#include <cstdlib>

#include "tarvimo_gui/autostart.h"
#include "tarvimo_gui/single_instance.h"
#include "tarvimo_gui/sync_gui.h"
#include "tarvimo_gui/translations.h"
#include "tarvimo_sync/platform/system.h"

int main(int argc, char** argv) {
  // System-DPI-aware, as the window's layout in pixels expects; before Qt
  // makes its first window, which fixes the process's awareness. The
  // executable's manifest says the same on Windows; this covers a build
  // without it.
  tarvimo::platform::use_system_dpi();
  QApplication app(argc, argv);
  // Without it the standard buttons and the pickers would speak English.
  tarvimo::gui::install_qt_translations();
  // The desktop finds the window's menu entry and icon by these names.
  QGuiApplication::setDesktopFileName(QStringLiteral(TARVIMO_APP_ID));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral(TARVIMO_APP_ID)));
  const bool background =
      QApplication::arguments().contains(QString::fromLatin1(tarvimo::gui::BACKGROUND_OPTION));
  // A second start brings the running window to the front, or leaves it as
  // it is when the login starts the program again.
  const QString instance = tarvimo::gui::instance_name(tarvimo::gui::CONFIG_PATH);
  if (tarvimo::gui::reach_running_window(instance, background
                                                       ? tarvimo::gui::SecondStart::kStayHidden
                                                       : tarvimo::gui::SecondStart::kShow)) {
    return 0;
  }
  QMainWindow root;
  tarvimo::gui::SyncGUI gui(&root);
  tarvimo::gui::InstanceServer server([&gui] { gui.show_window(); });
  server.listen(instance);
  if (background) {
    gui.start_in_background();
  } else {
    root.show();
  }
  const int status = app.exec();
  // Closing the window has ended a running task and waited for it. A login
  // test may still wait for the service: leave without running any static
  // destructor under it.
  gui._on_close();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
