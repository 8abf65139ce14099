// Qt's own texts in Chinese: the standard buttons of message boxes and the
// pickers' labels come from Qt's translation catalogue, which a program
// must load itself. Call on the GUI thread after the application exists.
#pragma once

namespace tarvimo::gui {

// Installs Qt's catalogue for the system's Chinese variant, or for zh_CN on
// any other system, since every text of the window is Simplified Chinese.
// False when no catalogue could be loaded; the standard texts then stay
// English and the window goes on.
bool install_qt_translations();

}  // namespace tarvimo::gui
