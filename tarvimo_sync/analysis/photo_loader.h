// Opening photos. The format is decided from the file's content before any
// library parses it, and libvips is then given that format's loader alone,
// so that a file whose content is a video, a PDF, an SVG or a GIF is never
// handed to the libraries behind those, whatever its name. Thread-safe once
// init_image_libraries() has run.
#pragma once

#include <vips/vips8>

#include <filesystem>
#include <optional>
#include <string>

#include "tarvimo_sync/analysis/photo_header.h"

namespace tarvimo {

struct PhotoHeader {
  PhotoFormat format = PhotoFormat::JPEG;
  std::optional<JpegFrame> jpeg;  // JPEG only, when a frame header was found
  std::optional<PngHeader> png;   // PNG only
};

// Reads the first bytes of `path` (and a JPEG's markers up to its frame
// header). Throws tarvimo::Error with the kind:
//   "FileNotFoundError"      no such file, or not a regular file (a folder,
//                            a pipe or a device is never opened for reading);
//   "PermissionError"        the file may not be read;
//   "OSError"                any other failure to open it;
//   "UnidentifiedImageError" the content is no JPEG, PNG, WebP, TIFF or BMP.
PhotoHeader read_photo_header(const std::filesystem::path& path);

// The libvips loader of a photo format ("jpegload", "pngload", ...).
const char* vips_loader(PhotoFormat format);

// Opens `path` with `loader` and `options` (which it takes over; may be
// null). libvips reads the header now and the pixels only when they are
// asked for. The name goes to the loader as it is: no "[option]" suffix is
// parsed from it.
vips::VImage open_photo(const std::filesystem::path& path, const std::string& loader,
                        vips::VOption* options);

}  // namespace tarvimo
