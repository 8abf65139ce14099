// Opens the window with a few folders, lets a rehearsal over sample photos
// finish, and saves a picture of the window: how the window looks, for
// people and for scripts/screenshot.
//
//   window_screenshot <output.png>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QThread>
#include <cstdio>

#include "tests/gui/window_fixture.h"

using namespace tarvimo::gui;
using namespace tarvimo::gui::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_screenshot <output.png>\n");
    return 2;
  }
  QApplication app(argc, argv);
  WindowFixture window;
  const std::filesystem::path album = window.dir / "照片" / "2024 旅行";
  copy_photos(album, {"gps/DSCN0010.jpg", "gps/DSCN0012.jpg", "gps/DSCN0021.jpg",
                      "orientation/Landscape_1.jpg", "orientation/Portrait_6.jpg"});
  copy_photos(window.dir / "单张", {"cameras/olympus_E-P3.jpg"});
  window.open();
  SyncGUI& gui = *window.gui;
  gui.var_user->setText("alice");
  gui.var_pass->setText("secret");
  gui._add_path(QString::fromStdString(album.string()));
  gui._add_path(QString::fromStdString((tarvimo::testing::photos_dir() / "orientation").string()));
  gui._add_path(QString::fromStdString((window.dir / "单张" / "olympus_E-P3.jpg").string()));
  gui.mode_buttons[2].second->click();
  window.root.show();

  gui._start(true);
  if (!wait_until([&] { return !gui.running && gui.btn_run->isEnabled(); })) {
    std::fprintf(stderr, "window_screenshot: the rehearsal did not end\n");
    return 1;
  }
  // Let the pump show the last lines and the widgets settle, then bring the
  // last progress line and the report into view to show both colours.
  wait_until([] { return false; }, 500);
  const std::vector<ViewLine> lines = view_lines(gui);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text == "  同步完成")
      gui.log_text->verticalScrollBar()->setValue(static_cast<int>(i) - 3);
  }
  wait_until([] { return false; }, 200);
  if (!window.root.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "window_screenshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
