// The window-wide look: the font of labels, buttons, radio buttons, entries
// and frame titles, the masked entries, and the one conversion of the system's UTF-8 texts to
// Qt's strings. Window's thread only.
#pragma once

#include <QFont>
#include <QString>
#include <string_view>

class QLineEdit;

namespace tarvimo::gui {

// "Microsoft YaHei" at `points`; where it is not installed, a CJK font that
// is, so that Chinese never shows as boxes.
QFont ui_font(int points, bool bold = false);

// The width of an entry `chars` characters wide in `font`.
int chars_wide(const QFont& font, int chars);

// Makes `entry` a masked entry that shows every character as "*", whatever
// the platform's style would draw.
void mask_with_stars(QLineEdit* entry);

inline QString qs(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace tarvimo::gui
