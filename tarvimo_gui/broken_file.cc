/*
 * Builds a time stamp and uses it to rename a file aside under a name that is still free.
 */
#include "tarvimo_gui/broken_file.h"

#include <ctime>

#include "tarvimo_sync/os_files.h"
#include "tarvimo_sync/platform/system.h"

namespace tarvimo::gui {

namespace fs = std::filesystem;

std::string local_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // With no local time the zeroed tm gives "19000100-000000", so there is still a stamp to use.
  const std::tm local = platform::local_time(seconds).value_or(std::tm{});
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

fs::path keep_aside(const fs::path& file, const std::string& stamp) {
  const fs::path first = fs::path(file).concat(".broken-" + stamp);
  fs::path target = first;
  // Never over a file of that name, not even one made a moment ago.
  for (int n = 2; !rename_if_free(file, target); ++n) {
    // Built from first, not from target, so the third try ends in "-3" and not in "-2-3".
    target = fs::path(first).concat("-" + std::to_string(n));
  }
  return target;
}

}  // namespace tarvimo::gui
