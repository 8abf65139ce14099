// Opens the window with a few folders (one of them on a drive that is not
// there), lets a rehearsal over sample photos (one of them unreadable)
// finish, and saves pictures of the whole screen: the window, the list of
// failed photos, a message box over the window, the photo picker, then the
// tray's menu. How the window looks, for people and for scripts/screenshot.
//
//   window_screenshot <output.png>   also writes <output>-failed.png,
//                                    <output>-box.png, <output>-picker.png,
//                                    <output>-tray.png (automatic sync on)
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <cstdio>

#include "tarvimo_gui/list_paths.h"
#include "tarvimo_gui/translations.h"
#include "tests/gui/window_fixture.h"

using namespace tarvimo::gui;
using namespace tarvimo::gui::testing;

namespace {

void settle(int ms) {
  wait_until([] { return false; }, ms);
}

bool save_screen(const QString& path) {
  settle(300);
  const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
  if (screen.save(path, "PNG")) return true;
  std::fprintf(stderr, "window_screenshot: cannot write %s\n", qPrintable(path));
  return false;
}

QString with_suffix(const QString& output, const char* suffix) {
  QString base = output;
  if (base.endsWith(QStringLiteral(".png"))) base.chop(4);
  return base + QString::fromLatin1(suffix) + QStringLiteral(".png");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_screenshot <output.png>\n");
    return 2;
  }
  QApplication app(argc, argv);
  install_qt_translations();
  const QString output = QString::fromLocal8Bit(argv[1]);
  WindowFixture window;
  const std::filesystem::path album = window.dir / "照片" / "2024 旅行";
  copy_photos(album, {"gps/DSCN0010.jpg", "gps/DSCN0012.jpg", "gps/DSCN0021.jpg",
                      "orientation/Landscape_1.jpg", "orientation/Portrait_6.jpg"});
  // Sized and named like a photo, but no image: the rehearsal fails it.
  tarvimo::testing::write_file(album / "损坏.jpg", std::string(30000, 'x'));
  copy_photos(window.dir / "单张", {"cameras/olympus_E-P3.jpg"});
  window.open();
  SyncGUI& gui = *window.gui;
  gui.var_user->setText("alice");
  gui.var_pass->setText("secret");
  gui._add_path(QString::fromStdString(album.string()));
  gui._add_path(QString::fromStdString((tarvimo::testing::photos_dir() / "orientation").string()));
  gui._add_path(QString::fromStdString((window.dir / "单张" / "olympus_E-P3.jpg").string()));
  gui._add_path(QString::fromStdString((window.dir / "移动硬盘" / "2019").string()));
  gui.mode_buttons[2].second->click();
  gui.var_exclude->setText(QStringLiteral("**/临时/**; *.tmp"));
  window.root.show();

  gui._start(true);
  if (!wait_until([&] { return !gui.running && gui.btn_run->isEnabled(); })) {
    std::fprintf(stderr, "window_screenshot: the rehearsal did not end\n");
    return 1;
  }
  // The pump shows the last lines, the view at its end: the report's last
  // lines, the failed photo's line and the closing pair.
  settle(500);
  if (!save_screen(output)) return 1;

  gui.btn_failed->click();
  if (!save_screen(with_suffix(output, "-failed"))) return 1;
  for (QDialog* dialog : window.root.findChildren<QDialog*>(FAILED_DIALOG)) dialog->close();

  QMessageBox box(QMessageBox::Warning, QStringLiteral("提示"),
                  QStringLiteral("请先添加要同步的照片目录或文件"), QMessageBox::Ok, &window.root);
  box.show();
  if (!save_screen(with_suffix(output, "-box"))) return 1;
  box.hide();

  QFileDialog picker(&window.root, QStringLiteral("选择照片"), gui._picker_start());
  picker.setOption(QFileDialog::DontUseNativeDialog);
  picker.setFileMode(QFileDialog::ExistingFiles);
  picker.setNameFilter(photo_filter());
  picker.show();
  if (!save_screen(with_suffix(output, "-picker"))) return 1;
  picker.hide();

  // The tray's menu with the automatic sync on (its first sync meets no
  // service here), opened where a tray at the screen's bottom right would
  // open it.
  gui.chk_auto_sync->click();
  settle(300);
  if (!wait_until([&] { return !gui.running && gui.btn_run->isEnabled(); })) {
    std::fprintf(stderr, "window_screenshot: the automatic sync did not end\n");
    return 1;
  }
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  QMenu* menu = gui.tray->menu();
  menu->popup(screen.bottomRight() - QPoint(menu->sizeHint().width(), menu->sizeHint().height()));
  if (!save_screen(with_suffix(output, "-tray"))) return 1;
  return 0;
}
