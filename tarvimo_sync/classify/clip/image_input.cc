#include "tarvimo_sync/classify/clip/image_input.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tarvimo_sync/analysis/photo_loader.h"
#include "tarvimo_sync/classify/clip/bicubic_resize.h"
#include "tarvimo_sync/errors.h"

namespace tarvimo::clip {
namespace {

using vips::VImage;

constexpr const char* IMAGE_ERROR = "ImageError";

// libvips may already be initialised by the image component; a second
// vips_init is harmless, and call_once keeps it to one here.
void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("tarvimo_sync") != 0) throw Error("图片组件初始化失败", "VipsError");
  });
}

bool is_cmyk8(const VImage& image) {
  return image.interpretation() == VIPS_INTERPRETATION_CMYK && image.bands() == 4 &&
         image.format() == VIPS_FORMAT_UCHAR;
}

// The inks turned into RGB without colour management, as the model's
// published pre-processing receives them (its image library's CMYK to RGB
// rule, to the byte): each channel is (255 − K) less the ink's share of it,
// C·(255 − K)/255 rounded. The JPEG decoder has already undone the
// inversion of Adobe CMYK.
VImage cmyk_to_rgb(const VImage& cmyk) {
  const auto* in = static_cast<const uint8_t*>(vips_image_get_data(cmyk.get_image()));
  if (in == nullptr) throw Error("图像不在内存中", IMAGE_ERROR);
  const size_t pixels = static_cast<size_t>(cmyk.width()) * static_cast<size_t>(cmyk.height());
  std::vector<uint8_t> rgb(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    const int paper = 255 - in[i * 4 + 3];
    for (size_t c = 0; c < 3; ++c) {
      const int product = in[i * 4 + c] * paper + 128;
      rgb[i * 3 + c] = static_cast<uint8_t>(paper - (((product >> 8) + product) >> 8));
    }
  }
  VipsImage* copy = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), cmyk.width(),
                                                    cmyk.height(), 3, VIPS_FORMAT_UCHAR);
  if (copy == nullptr) throw vips::VError();
  return VImage(copy).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

}  // namespace

VImage decode_rgb(const std::filesystem::path& path, PhotoFormats formats,
                  std::unique_lock<std::mutex>* turn) {
  ensure_vips();
  VImage image = load_photo(
                     path, [](int64_t, int64_t) { return 1; }, turn, formats)
                     .image;
  if (image.has_alpha())
    image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
  if (is_cmyk8(image)) return cmyk_to_rgb(image.copy_memory());
  if (vips_colourspace_issupported(image.get_image())) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.bands() == 1) image = image.bandjoin({image, image});
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  if (image.bands() != 3) throw Error("无法转换为 RGB", IMAGE_ERROR);
  // Decoding happens here, so that a broken file fails now, as a photo
  // that cannot be decoded, and not later inside the batch.
  return image.copy_memory();
}

namespace {

CropResize make_crop_resize(const VImage& rgb, const PreprocessConfig& config) {
  const int width = rgb.width();
  const int height = rgb.height();
  const int edge = static_cast<int>(config.shortest_edge);
  // The long edge in proportion, rounded down, as the published
  // pre-processing computes it.
  const int long_edge = static_cast<int>(static_cast<double>(edge) * std::max(width, height) /
                                         std::min(width, height));
  const int new_width = width <= height ? edge : long_edge;
  const int new_height = width <= height ? long_edge : edge;
  const int crop_width = static_cast<int>(config.crop_width);
  const int crop_height = static_cast<int>(config.crop_height);
  if (crop_width > new_width || crop_height > new_height) throw Error("裁切超出图片", IMAGE_ERROR);
  const CropBox box{(new_width - crop_width) / 2, (new_height - crop_height) / 2, crop_width,
                    crop_height};

  if (rgb.bands() != 3 || rgb.format() != VIPS_FORMAT_UCHAR)
    throw Error("不是 8 位 RGB 图像", IMAGE_ERROR);
  const auto* pixels = static_cast<const uint8_t*>(vips_image_get_data(rgb.get_image()));
  if (pixels == nullptr) throw Error("图像不在内存中", IMAGE_ERROR);
  return CropResize(pixels, width, height, new_width, new_height, box);
}

}  // namespace

Preprocessing::Preprocessing(const VImage& rgb, const PreprocessConfig& config)
    : rgb_(rgb), config_(config), resize_(make_crop_resize(rgb, config)) {}

void Preprocessing::resample(size_t band, size_t bands) { resize_.horizontal(band, bands); }

void Preprocessing::append_to(std::vector<float>& out) const {
  const std::vector<uint8_t> cropped = resize_.vertical();
  const size_t plane = config_.crop_width * config_.crop_height;
  const size_t start = out.size();
  out.resize(start + 3 * plane);
  for (size_t c = 0; c < 3; ++c) {
    const float mean = config_.mean[c];
    const float std = config_.std[c];
    float* dst = out.data() + start + c * plane;
    for (size_t i = 0; i < plane; ++i) {
      dst[i] = (static_cast<float>(cropped[i * 3 + c]) * config_.rescale_factor - mean) / std;
    }
  }
}

void preprocess(const VImage& rgb, const PreprocessConfig& config, std::vector<float>& out) {
  Preprocessing steps(rgb, config);
  steps.resample(0, 1);
  steps.append_to(out);
}

}  // namespace tarvimo::clip
