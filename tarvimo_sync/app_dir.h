// The program directory: where the default progress file and the window's
// config.json live, beside the program.
#pragma once

#include <filesystem>

namespace tarvimo {

// The folder of the running executable. When that folder cannot be written
// to, or is the folder the build installs its programs in (a system-wide
// install, whose folder belongs to the package manager even where root may
// write it), the per-user data folder instead ($XDG_DATA_HOME/tarvimo or
// ~/.local/share/tarvimo; %APPDATA%\Tarvimo on Windows), created when
// missing, so that progress and settings persist.
std::filesystem::path app_dir();

// app_dir's rule for a program in `program_dir` whose build installs into
// `installed_dir`.
std::filesystem::path app_dir_for(const std::filesystem::path& program_dir,
                                  const std::filesystem::path& installed_dir);

}  // namespace tarvimo
