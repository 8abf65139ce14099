#include "tarvimo_sync/app_dir.h"

#include <system_error>

#include "tarvimo_sync/build_config.h"
#include "tarvimo_sync/platform/system.h"

namespace tarvimo {
namespace fs = std::filesystem;

fs::path app_dir() { return app_dir_for(platform::executable_dir(), INSTALLED_BIN_DIR); }

fs::path app_dir_for(const fs::path& program_dir, const fs::path& installed_dir) {
  std::error_code ec;
  const bool installed = fs::equivalent(program_dir, installed_dir, ec);
  if (!installed && platform::is_writable_dir(program_dir)) return program_dir;
  const fs::path fallback = platform::user_data_dir();
  fs::create_directories(fallback, ec);
  return fallback;
}

}  // namespace tarvimo
