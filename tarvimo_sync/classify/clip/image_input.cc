#include "tarvimo_sync/classify/clip/image_input.h"

#include <mutex>

#include "tarvimo_sync/errors.h"

namespace tarvimo::clip {
namespace {

using vips::VImage;

// libvips may already be initialised by the image component; a second
// vips_init is harmless, and call_once keeps it to one here.
void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("tarvimo_sync") != 0) throw Error("图片组件初始化失败", "VipsError");
  });
}

}  // namespace

VImage decode_rgb(const std::filesystem::path& path) {
  ensure_vips();
  // A source rather than a file name: vips reads "[...]" at the end of a
  // file name as load options, and photo names may end that way.
  VImage image = VImage::new_from_source(vips::VSource::new_from_file(path.c_str()), "",
                                         VImage::option()
                                             ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                             ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
  if (image.has_alpha())
    image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
  if (vips_colourspace_issupported(image.get_image())) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.bands() == 1) image = image.bandjoin({image, image});
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  if (image.bands() != 3) throw Error("无法转换为 RGB", "VipsError");
  // Decoding happens here, so that a broken file fails now, as a photo
  // that cannot be decoded, and not later inside the batch.
  return image.copy_memory();
}

void preprocess(const VImage& rgb, const PreprocessConfig& config, std::vector<float>& out) {
  const int width = rgb.width();
  const int height = rgb.height();
  const auto edge = static_cast<double>(config.shortest_edge);
  const double short_side = std::min(width, height);
  const int long_edge = static_cast<int>(edge * std::max(width, height) / short_side);
  const int new_width = width <= height ? static_cast<int>(config.shortest_edge) : long_edge;
  const int new_height = width <= height ? long_edge : static_cast<int>(config.shortest_edge);

  VImage image = rgb;
  if (new_width != width || new_height != height) {
    // gap 0: plain convolution over the whole support, as the published
    // pre-processing resamples, without vips's faster box pre-shrink.
    image = image.resize(static_cast<double>(new_width) / width,
                         VImage::option()
                             ->set("vscale", static_cast<double>(new_height) / height)
                             ->set("kernel", VIPS_KERNEL_CUBIC)
                             ->set("gap", 0.0));
    if (image.width() != new_width || image.height() != new_height)
      throw Error("缩放尺寸不符", "VipsError");
  }
  const int crop_width = static_cast<int>(config.crop_width);
  const int crop_height = static_cast<int>(config.crop_height);
  if (crop_width > new_width || crop_height > new_height) throw Error("裁切超出图片", "VipsError");
  image = image.extract_area((new_width - crop_width) / 2, (new_height - crop_height) / 2,
                             crop_width, crop_height);

  size_t bytes = 0;
  auto* pixels = static_cast<uint8_t*>(image.write_to_memory(&bytes));
  const size_t plane = static_cast<size_t>(crop_width) * static_cast<size_t>(crop_height);
  if (bytes != 3 * plane) {
    g_free(pixels);
    throw Error("像素数不符", "VipsError");
  }
  const size_t start = out.size();
  out.resize(start + 3 * plane);
  for (size_t c = 0; c < 3; ++c) {
    const float mean = config.mean[c];
    const float std = config.std[c];
    float* dst = out.data() + start + c * plane;
    for (size_t i = 0; i < plane; ++i) {
      dst[i] = (static_cast<float>(pixels[i * 3 + c]) * config.rescale_factor - mean) / std;
    }
  }
  g_free(pixels);
}

}  // namespace tarvimo::clip
