// Starting the window when the user logs in: an entry that the desktop
// reads at login and that starts the program hidden with the automatic
// sync on (BACKGROUND_OPTION). Linux: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<application id>.desktop (~/.config when the
// variable is not set); Windows: a value under the current user's Run key.
// The entry names the running program by its absolute path, so the
// installed program and one in a build folder both start. Window's thread
// only.
#pragma once

#include <QString>
#include <filesystem>
#include <string>

namespace tarvimo::gui {

inline constexpr const char* BACKGROUND_OPTION = "--background";

class Autostart {
 public:
  // The user's own entry for `app_id`, starting `program`.
  static Autostart for_user(const std::string& app_id, const QString& program);

  // An entry kept in `place`: the autostart folder on Linux, the registry
  // key (a QSettings native path) on Windows.
  Autostart(const std::string& app_id, QString program, QString place);

  bool enabled() const;
  // Writes the entry, or replaces an older one (a program that moved).
  // Throws tarvimo::Error with the reason in Chinese.
  void enable() const;
  // Removes the entry; nothing when there is none. Throws tarvimo::Error.
  void disable() const;

  // Where the entry lives (the file on Linux, the key on Windows), for
  // messages and tests.
  QString location() const;

 private:
  std::string app_id_;
  QString program_;
  QString place_;
};

// The XDG entry's text: Exec quotes the program as the desktop entry
// format asks, so a path with blanks, quotes or "%" starts as it is.
std::string autostart_entry_text(const QString& program);

}  // namespace tarvimo::gui
