#include "tarvimo_sync/paths.h"

namespace tarvimo {

std::string path_to_utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string base_name(const std::filesystem::path& path) { return path_to_utf8(path.filename()); }

}  // namespace tarvimo
