// The window's settings file, config.json: the members that the window
// keeps, read and written in one place. The file keeps its first form
// ("username", "classify", "dirs") and gains the later members only when
// they differ from their defaults, so that a file of a user who never
// touches them stays as it always was and older files load. Stateless;
// any thread, one at a time per file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvimo::gui {

// "config.json" in the program directory, fixed when the program starts.
extern const std::filesystem::path CONFIG_PATH;

struct WindowSettings {
  std::string username;
  // Only an older config.json holds it; the window moves it to the
  // credential store and never writes it back.
  std::optional<std::string> password;
  std::string classify = "auto";
  bool all_formats = false;  // "formats": "all"
  std::vector<std::string> dirs;
  bool auto_sync = false;
  std::vector<std::string> exclude;  // the user's glob patterns
};

// Reads `file` into `settings`, member by member in the order above. Throws
// std::runtime_error with the reason in Chinese at the first member that
// cannot be read (a file that is not JSON, not an object, a member of
// another type); the members read before it stay in `settings`. A missing
// member keeps its value.
void read_settings(const std::filesystem::path& file, WindowSettings& settings);

// Writes `settings` (without the password) as indented JSON beside `file`
// and renames it over, so a crash never leaves a torn file. Throws on a
// failure of the file system.
void write_settings(const std::filesystem::path& file, const WindowSettings& settings);

// The exclude field shows the patterns on one line: "; " between them.
// Splitting takes ";" and "；" alike and drops blanks around a pattern.
std::string join_patterns(const std::vector<std::string>& patterns);
std::vector<std::string> split_patterns(const std::string& line);

}  // namespace tarvimo::gui
