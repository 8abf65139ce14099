// Keeping a settings file that cannot be read: it is renamed aside, never
// overwritten, so the user can still get at what it held. Stateless; call
// from one thread at a time per folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tarvimo::gui {

// "YYYYmmdd-HHMMSS" in local time.
std::string local_stamp(std::chrono::system_clock::time_point when);

// Renames `file` to "<file>.broken-<stamp>", or to "<file>.broken-<stamp>-2",
// "-3" and so on when that name is taken, and returns the new path. Throws
// tarvimo::Error (kind "OSError") when the rename fails; `file` then stays
// where it was.
std::filesystem::path keep_aside(const std::filesystem::path& file, const std::string& stamp);

}  // namespace tarvimo::gui
