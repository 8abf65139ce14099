// Thumbnails: the small upright JPEG that is the only image data the system
// sends. Thread-safe once init_image_libraries() has run; each call decodes
// its photo once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tarvimo {

inline constexpr int THUMB_LONG_EDGE = 1280;
inline constexpr int THUMB_QUALITY = 82;
inline constexpr size_t MAX_THUMB_BYTES = 1'024'000;

struct Thumbnail {
  std::string base64;  // standard alphabet, "=" fill, no line breaks
  size_t bytes = 0;    // length of the JPEG itself
};

// Throws tarvimo::Error (with a kind name) when the photo cannot be opened,
// decoded, resized or encoded.
Thumbnail make_thumb(const std::filesystem::path& path);

}  // namespace tarvimo
