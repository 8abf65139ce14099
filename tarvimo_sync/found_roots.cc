#include "tarvimo_sync/found_roots.h"

#include "tarvimo_sync/paths.h"

namespace tarvimo {
namespace fs = std::filesystem;

FoundRoots FoundRoots::record(const std::vector<std::string>& dirs) {
  FoundRoots found;
  for (const std::string& dir : dirs) {
    std::error_code ignored;
    const fs::path path = fs::absolute(path_from_utf8(dir), ignored).lexically_normal();
    platform::FileStatus status;
    if (platform::status_of(path, status) || !status.directory) continue;
    found.roots_.push_back({path, status});
  }
  return found;
}

std::optional<fs::path> FoundRoots::first_gone() const {
  for (const Root& root : roots_) {
    platform::FileStatus now;
    const bool same = !platform::status_of(root.path, now) && now.directory &&
                      now.device == root.status.device && now.file_id == root.status.file_id;
    if (!same) return root.path;
  }
  return std::nullopt;
}

}  // namespace tarvimo
