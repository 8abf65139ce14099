// The desktop window's entry: one main window with SyncGUI in it.
#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <cstdio>
#include <cstdlib>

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
  QMainWindow root;
  tarvimo::gui::SyncGUI gui(&root);
  root.show();
  const int status = app.exec();
  // Closing the window has ended a running task and waited for it. A login
  // test may still wait for the service: leave without running any static
  // destructor under it.
  gui._on_close();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
