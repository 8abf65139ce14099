#include "tarvimo_sync/analysis/photo_loader.h"

#include <array>
#include <fstream>

namespace tarvimo {
namespace {

// libvips's own decoders of the photo formats, which it counts as safe for
// untrusted input.
constexpr std::array<const char*, 5> PHOTO_LOADERS = {"jpegload", "pngload", "webpload", "tiffload",
                                                      "gifload"};
// libvips reads BMP only through ImageMagick, which reads far more than
// photos; it is given BMP files alone, known by their signature.
constexpr const char* BMP_LOADER = "magickload";

bool starts_as_bmp(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  char signature[2] = {};
  return file.read(signature, 2) && signature[0] == 'B' && signature[1] == 'M';
}

}  // namespace

std::optional<std::string> photo_loader(const std::filesystem::path& path) {
  for (const char* loader : PHOTO_LOADERS) {
    if (vips_foreign_is_a(loader, path.c_str())) return loader;
  }
  if (starts_as_bmp(path) && vips_type_find("VipsOperation", BMP_LOADER) != 0) return BMP_LOADER;
  return std::nullopt;
}

vips::VImage open_photo(const std::filesystem::path& path, const std::string& loader,
                        vips::VOption* options) {
  vips::VImage image;
  if (options == nullptr) options = vips::VImage::option();
  vips::VImage::call(loader.c_str(), options->set("filename", path.c_str())->set("out", &image));
  return image;
}

}  // namespace tarvimo
