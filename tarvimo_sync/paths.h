// Paths as the engine shows and stores them: UTF-8 text on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvimo {

std::string path_to_utf8(const std::filesystem::path& path);
// Throws Error (kind "ValueError") when `text` holds a NUL.
std::filesystem::path path_from_utf8(std::string_view text);

// The last path component, extension included, as UTF-8.
std::string base_name(const std::filesystem::path& path);

}  // namespace tarvimo
