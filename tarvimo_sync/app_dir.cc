#include "tarvimo_sync/app_dir.h"

#include <system_error>

#include "tarvimo_sync/platform/system.h"

namespace tarvimo {
namespace fs = std::filesystem;

fs::path app_dir() {
  const fs::path dir = platform::executable_dir();
  if (platform::is_writable_dir(dir)) return dir;
  const fs::path fallback = platform::user_data_dir();
  std::error_code ec;
  fs::create_directories(fallback, ec);
  return fallback;
}

}  // namespace tarvimo
