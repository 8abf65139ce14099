// The two views whose height gives way on small screens: the folder list,
// which asks for five lines, makes do with three and scrolls, and takes
// dropped folders and photos; and the log view, which takes whatever height
// the other rows leave but never less than eight lines. Window's thread
// only.
#pragma once

#include <QListWidget>
#include <QPlainTextEdit>
#include <QStringList>
#include <functional>

namespace tarvimo::gui {

class FolderList : public QListWidget {
 public:
  static constexpr int WANTED_LINES = 5;
  static constexpr int LEAST_LINES = 3;

  FolderList();

  // Called with the local paths of every drop of files or folders.
  std::function<void(const QStringList& paths)> on_drop;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The height of one entry in the list's font.
  int line_height() const;

 protected:
  void changeEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  int height_for(int lines) const;
  mutable int line_height_ = 0;  // measured on first use and after a font change
};

class LogView : public QPlainTextEdit {
 public:
  static constexpr int LEAST_LINES = 8;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // How many whole lines the view shows at its present height.
  int visible_lines() const;

 private:
  int height_for(int lines) const;
};

}  // namespace tarvimo::gui
