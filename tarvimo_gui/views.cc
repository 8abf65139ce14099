/*
 * Turns line counts into pixel heights for Qt's layouts, through the size hints of both views, and
 * filters drops down to local paths. The folder list applies the same filter on enter, move and
 * drop, then hands the paths to its callback and adds no entry itself.
 */
#include "tarvimo_gui/views.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTextDocument>
#include <QUrl>

namespace tarvimo::gui {
namespace {

// Web links are skipped, so a mixed drop keeps just its local paths; null data gives an empty
// list.
QStringList local_paths(const QMimeData* data) {
  QStringList paths;
  if (data == nullptr) return paths;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  return paths;
}

}  // namespace

FolderList::FolderList() {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DropOnly);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

int FolderList::line_height() const {
  if (line_height_ == 0) {
    // Entries are taller than the font's line spacing: measured on a probe
    // entry, since the style adds room around the text.
    QListWidget probe;
    probe.setFont(font());
    probe.addItem(QStringLiteral("0"));
    line_height_ = probe.sizeHintForRow(0);
  }
  return line_height_;
}

void FolderList::changeEvent(QEvent* event) {
  // Zero means not measured. It is reset before the base class reacts, so a size hint asked for
  // meanwhile measures the new font.
  if (event->type() == QEvent::FontChange) line_height_ = 0;
  QListWidget::changeEvent(event);
}

// With 20-pixel entries and a 1-pixel frame, five lines need 5 * 20 + 2 = 102 pixels and three
// need 62.
int FolderList::height_for(int lines) const { return lines * line_height() + 2 * frameWidth(); }

QSize FolderList::sizeHint() const {
  return {QListWidget::sizeHint().width(), height_for(WANTED_LINES)};
}

QSize FolderList::minimumSizeHint() const {
  return {QListWidget::minimumSizeHint().width(), height_for(LEAST_LINES)};
}

void FolderList::dragEnterEvent(QDragEnterEvent* event) {
  if (local_paths(event->mimeData()).isEmpty()) return event->ignore();
  event->acceptProposedAction();
}

void FolderList::dragMoveEvent(QDragMoveEvent* event) {
  // The base class would judge the drag by the model's own MIME types, so the move needs this
  // override as well as the enter.
  if (local_paths(event->mimeData()).isEmpty()) return event->ignore();
  event->acceptProposedAction();
}

void FolderList::dropEvent(QDropEvent* event) {
  const QStringList paths = local_paths(event->mimeData());
  if (paths.isEmpty()) return event->ignore();
  event->acceptProposedAction();
  if (on_drop) on_drop(paths);
}

int LogView::height_for(int lines) const {
  const int margins = static_cast<int>(2 * document()->documentMargin());
  return lines * fontMetrics().lineSpacing() + margins + 2 * frameWidth();
}

QSize LogView::sizeHint() const {
  return {QPlainTextEdit::sizeHint().width(), height_for(LEAST_LINES)};
}

QSize LogView::minimumSizeHint() const {
  return {QPlainTextEdit::minimumSizeHint().width(), height_for(LEAST_LINES)};
}

int LogView::visible_lines() const {
  const int margins = static_cast<int>(2 * document()->documentMargin());
  // The viewport already excludes the frame, so only the margins come off: 140 pixels less 8, at
  // 16 a line, gives 8.
  return (viewport()->height() - margins) / fontMetrics().lineSpacing();
}

}  // namespace tarvimo::gui
