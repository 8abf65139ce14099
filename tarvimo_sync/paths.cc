#include "tarvimo_sync/paths.h"

#include "tarvimo_sync/errors.h"

namespace tarvimo {

std::string path_to_utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // The file system would end the path at the NUL and name another file.
  if (text.find('\0') != std::string_view::npos) {
    throw Error("路径含有 NUL 字符", "ValueError");
  }
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string base_name(const std::filesystem::path& path) { return path_to_utf8(path.filename()); }

}  // namespace tarvimo
