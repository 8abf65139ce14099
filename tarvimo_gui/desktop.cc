/*
 * Fills a record of functions with Qt's own static dialogs and its URL opener. The functions
 * capture nothing, so the record can be copied freely and outlive the call that made it. The
 * dialog functions block their caller until the user answers.
 */
#include "tarvimo_gui/desktop.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

namespace tarvimo::gui {

Desktop platform_desktop() {
  Desktop desktop;
  desktop.message = [](QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
    switch (kind) {
      case BoxKind::kWarning:
        QMessageBox::warning(parent, title, text);
        break;
      case BoxKind::kInformation:
        QMessageBox::information(parent, title, text);
        break;
      case BoxKind::kCritical:
        QMessageBox::critical(parent, title, text);
        break;
    }
  };
  desktop.confirm = [](QWidget* parent, const QString& title, const QString& text) {
    // No is the default button, so pressing Enter at once does not confirm. Closing the box also
    // counts as no, since only Yes compares equal.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  };
  desktop.pick_folder = [](QWidget* parent, const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, title, start);
  };
  desktop.pick_files = [](QWidget* parent, const QString& title, const QString& start,
                          const QString& filter) {
    return QFileDialog::getOpenFileNames(parent, title, start, filter);
  };
  desktop.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  return desktop;
}

}  // namespace tarvimo::gui
