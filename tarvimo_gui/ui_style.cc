#include "tarvimo_gui/ui_style.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QLineEdit>
#include <QProxyStyle>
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

// The application's style with "*" as the password character.
class StarMaskStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* result) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, result);
  }
};

}  // namespace

int chars_wide(const QFont& font, int chars) {
  // Measured on "0", as character widths of entries are; 10 for the frame.
  return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * chars + 10;
}

void mask_with_stars(QLineEdit* entry) {
  auto* style = new StarMaskStyle;
  // A widget does not own the style it is given; the entry's lifetime is
  // the style's.
  style->setParent(entry);
  entry->setStyle(style);
  entry->setEchoMode(QLineEdit::Password);
}

QFont ui_font(int points, bool bold) {
  QFont font(ui_family(), points);
  // Set explicitly, so that a bold frame title never passes its weight on
  // to the widgets inside the frame.
  font.setWeight(bold ? QFont::Bold : QFont::Normal);
  return font;
}

}  // namespace tarvimo::gui
