// The window-wide look: the font of labels, buttons, radio buttons, entries
// and frame titles, and the one conversion of the system's UTF-8 texts to
// Qt's strings. Window's thread only.
#pragma once

#include <QFont>
#include <QString>
#include <string_view>

namespace tarvimo::gui {

// "Microsoft YaHei" at `points`; where it is not installed, a CJK font that
// is, so that Chinese never shows as boxes.
QFont ui_font(int points, bool bold = false);

inline QString qs(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace tarvimo::gui
