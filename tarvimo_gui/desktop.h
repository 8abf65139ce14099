// What the window asks of the desktop besides its own widgets: modal message
// boxes, the folder and photo pickers and the web browser. They go through
// this one record of functions so that tests can answer them without a
// blocking dialog. Window's thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

class QWidget;

namespace tarvimo::gui {

enum class BoxKind { kWarning, kInformation, kCritical };

struct Desktop {
  // Shows a modal box and returns when the user dismissed it.
  std::function<void(QWidget* parent, BoxKind kind, const QString& title, const QString& text)>
      message;
  // Asks a yes-or-no question in a modal box; true for yes.
  std::function<bool(QWidget* parent, const QString& title, const QString& text)> confirm;
  // The chosen folder, or "" when the picker was cancelled. The picker
  // opens in `start`.
  std::function<QString(QWidget* parent, const QString& title, const QString& start)> pick_folder;
  // The chosen files in the picker's order; empty when cancelled.
  std::function<QStringList(QWidget* parent, const QString& title, const QString& start,
                            const QString& filter)>
      pick_files;
  // Hands the address to the user's default browser without waiting.
  std::function<void(const QUrl& url)> open_url;
};

// The real thing: QMessageBox, QFileDialog and QDesktopServices.
Desktop platform_desktop();

}  // namespace tarvimo::gui
