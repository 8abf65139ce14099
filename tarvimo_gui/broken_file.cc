/*
 * Formats a time as a compact local stamp and moves a file to a free name built from such a stamp,
 * which the caller passes in.
 */
#include "tarvimo_gui/broken_file.h"

#include <ctime>

namespace tarvimo::gui {

namespace fs = std::filesystem;

std::string local_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

fs::path keep_aside(const fs::path& file, const std::string& stamp) {
  const fs::path first = fs::path(file).concat(".broken-" + stamp);
  fs::path target = first;
  // symlink_status does not follow links, so even a dangling link counts as a taken name.
  for (int n = 2; fs::exists(fs::symlink_status(target)); ++n) {
    target = fs::path(first).concat("-" + std::to_string(n));
  }
  fs::rename(file, target);
  return target;
}

}  // namespace tarvimo::gui
