// The program directory: where the default progress file and the window's
// config.json live, beside the program.
#pragma once

#include <filesystem>

namespace tarvimo {

// The folder of the running executable. When that folder cannot be written
// to (a system-wide install), the per-user data folder instead
// ($XDG_DATA_HOME/tarvimo or ~/.local/share/tarvimo; %APPDATA%\Tarvimo on
// Windows), created when missing, so that progress and settings persist.
std::filesystem::path app_dir();

}  // namespace tarvimo
