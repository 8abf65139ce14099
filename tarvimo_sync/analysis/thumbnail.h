// Thumbnails: the small upright JPEG that is the only image data the system
// sends. Thread-safe: calls on different photos run in parallel, except
// that photos whose decoding takes more than LARGE_DECODE_BYTES wait for
// each other; make_thumb starts the image libraries itself when the run has
// not. Each call decodes its photo once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "tarvimo_sync/analysis/photo_header.h"

namespace tarvimo {

inline constexpr int THUMB_LONG_EDGE = 1280;
inline constexpr int THUMB_QUALITY = 82;
inline constexpr size_t MAX_THUMB_BYTES = 1'024'000;

struct Thumbnail {
  std::string base64;  // standard alphabet, "=" fill, no line breaks
  size_t bytes = 0;    // length of the JPEG itself
};

// The upright thumbnail of the photo at `path`: long edge at most
// THUMB_LONG_EDGE, quality and then edge lowered until the JPEG fits into
// MAX_THUMB_BYTES (five attempts; the fifth is returned even when larger).
// Throws tarvimo::Error when the photo cannot be had, with one of the kinds:
//   "FileNotFoundError"      no such file, or not a regular file;
//   "PermissionError"        the file may not be read;
//   "UnidentifiedImageError" the content is no JPEG, PNG, WebP, TIFF or BMP
//                            (nor HEIF or JPEG XL when `formats` is ALL);
//   "DecompressionBombError" the header claims more than 178,956,970 pixels,
//                            or decoding would take more than
//                            MAX_DECODE_BYTES (refused before any pixel is
//                            decoded);
//   "VipsError"              decoding, resizing or encoding failed, truncated
//                            data included.
// A broken EXIF orientation is no failure: the photo is used as decoded.
// HEIF and JPEG XL stand upright by their own orientation alone; the EXIF
// orientation inside them is not applied a second time.
Thumbnail make_thumb(const std::filesystem::path& path,
                     PhotoFormats formats = PhotoFormats::STANDARD);

}  // namespace tarvimo
