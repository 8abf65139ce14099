#include "tarvimo_sync/analysis/thumbnail.h"

#include <vips/vips8>

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "tarvimo_sync/analysis/image_component.h"
#include "tarvimo_sync/analysis/photo_loader.h"
#include "tarvimo_sync/analysis/thumb_ladder.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/paths.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

// The decoded photo, held in memory and upright, with the upright size it
// would have at full resolution: every attempt scales from the full size,
// whatever the decoder shrank on load.
struct UprightPhoto {
  VImage image;
  int64_t full_width = 0;
  int64_t full_height = 0;
};

// 8-bit sRGB with three bands. Alpha is dropped, not blended: transparent
// parts show whatever colour they hold.
VImage to_rgb8(VImage image) {
  if (image.has_alpha())
    image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
  if (vips_colourspace_issupported(image.get_image())) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  if (image.bands() == 2) image = image.extract_band(0);
  if (image.bands() == 1) image = VImage::bandjoin(std::vector<VImage>{image, image, image});
  return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

int orientation_of(const VImage& image) {
  if (image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
  return image.get_int(VIPS_META_ORIENTATION);
}

// Turns the photo upright as its EXIF orientation says. Rotation needs
// random access, so `image` must already be in memory.
UprightPhoto upright(const VImage& image, int64_t full_width, int64_t full_height) {
  const int orientation = orientation_of(image);
  try {
    VImage turned = image.autorot();
    const bool sideways = orientation >= 5 && orientation <= 8;
    if (sideways) std::swap(full_width, full_height);
    return {turned, full_width, full_height};
  } catch (const vips::VError&) {
    // A broken orientation is no reason to lose the photo: it goes on as
    // decoded.
    vips_error_clear();
    return {image, full_width, full_height};
  }
}

// The one decode of this call: every attempt reads these pixels. `turn`
// is taken for a large decode and must outlive the returned photo.
UprightPhoto decode(const fs::path& path, PhotoFormats formats,
                    std::unique_lock<std::mutex>& turn) {
  const LoadedPhoto photo = load_photo(path, load_shrink, &turn, formats);
  const VImage decoded = to_rgb8(photo.image).copy_memory();
  return upright(decoded, photo.full_width, photo.full_height);
}

std::string encode_attempt(const UprightPhoto& photo, int edge, int quality) {
  const ThumbSize size = thumb_size(photo.full_width, photo.full_height, edge);
  VImage scaled = photo.image;
  if (size.width != scaled.width() || size.height != scaled.height()) {
    const double hscale = static_cast<double>(size.width) / scaled.width();
    const double vscale = static_cast<double>(size.height) / scaled.height();
    // gap 0: Lanczos over the whole reduction, no box-filter shortcut.
    scaled = scaled.resize(hscale, VImage::option()
                                       ->set("vscale", vscale)
                                       ->set("kernel", VIPS_KERNEL_LANCZOS3)
                                       ->set("gap", 0.0));
  }
  VipsBlob* blob = scaled.jpegsave_buffer(VImage::option()
                                              ->set("Q", quality)
                                              ->set("optimize_coding", true)
                                              ->set("interlace", true)
                                              ->set("strip", true));
  size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string jpeg(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return jpeg;
}

std::string base64(const std::string& bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX / 4 * 3)) {
    throw Error("缩略图过大，无法编码", "MemoryError");
  }
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

}  // namespace

Thumbnail make_thumb(const fs::path& path, PhotoFormats formats) {
  init_image_libraries();
  try {
    std::unique_lock turn = large_decode_turn();
    const UprightPhoto photo = decode(path, formats, turn);
    const std::string jpeg = run_thumb_ladder(
        [&photo](int edge, int quality) { return encode_attempt(photo, edge, quality); });
    return {base64(jpeg), jpeg.size()};
  } catch (const vips::VError& e) {
    throw Error(e.what(), "VipsError");
  }
}

}  // namespace tarvimo
