#include "tarvimo_gui/ui_style.h"

#include <QFontDatabase>
#include <QStringList>

namespace tarvimo::gui {
namespace {

const QString& ui_family() {
  static const QString family = [] {
    const QStringList installed = QFontDatabase::families();
    for (const char* name :
         {"Microsoft YaHei", "Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei"}) {
      if (installed.contains(QString::fromLatin1(name))) return QString::fromLatin1(name);
    }
    return QStringLiteral("Microsoft YaHei");
  }();
  return family;
}

}  // namespace

QFont ui_font(int points, bool bold) {
  QFont font(ui_family(), points);
  // Set explicitly, so that a bold frame title never passes its weight on
  // to the widgets inside the frame.
  font.setWeight(bold ? QFont::Bold : QFont::Normal);
  return font;
}

}  // namespace tarvimo::gui
