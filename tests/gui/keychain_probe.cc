// Drives the window's password round trip through the platform's real
// credential store, for credential_store_test: one window saves the account
// and remembers the password as after an accepted login, a second one loads
// it. Prints "loaded:<password field of the second>".
//
//   keychain_probe <config.json> <user name> <password>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <cstdio>

#include "tarvimo_gui/sync_gui.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: keychain_probe <config.json> <user name> <password>\n");
    return 2;
  }
  QApplication app(argc, argv);
  tarvimo::gui::GuiOptions options;
  options.config_path = argv[1];
  {
    QMainWindow root;
    tarvimo::gui::SyncGUI gui(&root, options);
    gui.var_user->setText(QString::fromUtf8(argv[2]));
    gui.var_pass->setText(QString::fromUtf8(argv[3]));
    gui._save_cfg();
    gui._remember_password(argv[2], argv[3]);
  }
  QMainWindow root;
  tarvimo::gui::SyncGUI gui(&root, options);
  std::printf("loaded:%s\n", gui.var_pass->text().toUtf8().constData());
  return 0;
}
