// Opening photos with libvips through the loaders of photo formats only, so
// that a file whose content is a PDF, an SVG or a script for ImageMagick is
// never handed to the libraries behind those. Thread-safe once
// init_image_libraries() has run.
#pragma once

#include <vips/vips8>

#include <filesystem>
#include <optional>
#include <string>

namespace tarvimo {

// The libvips loader ("jpegload", "pngload", ...) that recognises the file's
// content, or nullopt when none of the photo loaders does.
std::optional<std::string> photo_loader(const std::filesystem::path& path);

// Opens `path` with `loader` and `options` (which it takes over; may be
// null). libvips
// reads the header now and the pixels only when they are asked for. The
// name goes to the loader as it is: no "[option]" suffix is parsed from it.
vips::VImage open_photo(const std::filesystem::path& path, const std::string& loader,
                        vips::VOption* options);

}  // namespace tarvimo
