#include "tarvimo_sync/classify/clip/image_input.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tarvimo_sync/analysis/photo_loader.h"
#include "tarvimo_sync/classify/clip/vector_clones.h"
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

// Bicubic convolution (a = -0.5) over a support widened by the shrink
// factor, with weights in 22-bit fixed point and each pass rounded to 8
// bits, horizontal first: the resampling the model's published
// pre-processing does, reproduced to the pixel. Sums fit in 32 bits, as
// they do there: 255 times the positive weights, which add up to less than
// 1.3 · 2^22, stays below 2^31. libvips's own cubic reduce
// samples its kernel more coarsely and lands several levels away.
constexpr int PRECISION_BITS = 22;

struct Taps {
  int first = 0;  // first input pixel
  std::vector<int32_t> weights;
};

double bicubic(double x) {
  constexpr double a = -0.5;
  x = std::abs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// The taps of output pixels [begin, end) when `in_size` pixels become
// `out_size`.
std::vector<Taps> make_taps(int in_size, int out_size, int begin, int end) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 2.0 * filter_scale;
  std::vector<Taps> all;
  for (int o = begin; o < end; ++o) {
    const double centre = (o + 0.5) * scale;
    // Truncation toward zero, then the clamp, exactly as the original.
    const int first = std::max(static_cast<int>(centre - support + 0.5), 0);
    const int last = std::min(static_cast<int>(centre + support + 0.5), in_size);
    std::vector<double> weights;
    double total = 0.0;
    for (int x = first; x < last; ++x) {
      weights.push_back(bicubic((x - centre + 0.5) / filter_scale));
      total += weights.back();
    }
    Taps taps{first, {}};
    for (double w : weights) {
      if (total != 0.0) w /= total;
      const double fixed = w * (1 << PRECISION_BITS);
      taps.weights.push_back(static_cast<int32_t>(w < 0 ? fixed - 0.5 : fixed + 0.5));
    }
    all.push_back(std::move(taps));
  }
  return all;
}

uint8_t clip8(int32_t sum) {
  return static_cast<uint8_t>(std::clamp<int32_t>(sum >> PRECISION_BITS, 0, 255));
}

// One row of RGB pixels resampled horizontally into `columns.size()`
// pixels; the three channels are summed side by side.
TARVIMO_VECTOR_CLONES void resample_row(const uint8_t* in, const std::vector<Taps>& columns,
                                        uint8_t* out) {
  for (size_t x = 0; x < columns.size(); ++x) {
    const Taps& taps = columns[x];
    const uint8_t* src = in + static_cast<size_t>(taps.first) * 3;
    int32_t red = int32_t{1} << (PRECISION_BITS - 1);
    int32_t green = red;
    int32_t blue = red;
    for (size_t k = 0; k < taps.weights.size(); ++k) {
      const int32_t weight = taps.weights[k];
      red += src[k * 3] * weight;
      green += src[k * 3 + 1] * weight;
      blue += src[k * 3 + 2] * weight;
    }
    out[x * 3] = clip8(red);
    out[x * 3 + 1] = clip8(green);
    out[x * 3 + 2] = clip8(blue);
  }
}

// One output row of the vertical pass: the rows of `src` (`width` values
// each) weighted by `taps`, summed a row at a time so that the loop runs
// along the row.
TARVIMO_VECTOR_CLONES void resample_column(const uint8_t* src, size_t width, const Taps& taps,
                                           int32_t* sums, uint8_t* out) {
  std::fill(sums, sums + width, int32_t{1} << (PRECISION_BITS - 1));
  for (size_t k = 0; k < taps.weights.size(); ++k) {
    const int32_t weight = taps.weights[k];
    const uint8_t* row = src + k * width;
    for (size_t i = 0; i < width; ++i) sums[i] += row[i] * weight;
  }
  for (size_t i = 0; i < width; ++i) out[i] = clip8(sums[i]);
}

struct CropBox {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// `width` × `height` RGB pixels resized to `new_width` × `new_height` and
// cropped to `box` of the result; only the pixels inside the box are
// computed, which gives the same values as resizing the whole image.
std::vector<uint8_t> resize_and_crop(const uint8_t* pixels, int width, int height, int new_width,
                                     int new_height, const CropBox& box) {
  const bool horizontal = new_width != width;
  const bool vertical = new_height != height;
  const std::vector<Taps> columns = make_taps(width, new_width, box.left, box.left + box.width);
  const std::vector<Taps> rows = make_taps(height, new_height, box.top, box.top + box.height);
  // The input rows that the kept output rows draw on.
  int row_begin = box.top;
  int row_end = box.top + box.height;
  if (vertical) {
    row_begin = rows.front().first;
    row_end = rows.back().first + static_cast<int>(rows.back().weights.size());
  }
  const auto stride = static_cast<size_t>(width) * 3;
  const size_t band_width = static_cast<size_t>(box.width) * 3;
  std::vector<uint8_t> band(static_cast<size_t>(row_end - row_begin) * band_width);
  for (int y = row_begin; y < row_end; ++y) {
    const uint8_t* in = pixels + static_cast<size_t>(y) * stride;
    uint8_t* out = band.data() + static_cast<size_t>(y - row_begin) * band_width;
    if (!horizontal) {
      std::copy_n(in + static_cast<size_t>(box.left) * 3, band_width, out);
      continue;
    }
    resample_row(in, columns, out);
  }
  if (!vertical) return band;

  std::vector<uint8_t> cropped(static_cast<size_t>(box.height) * band_width);
  std::vector<int32_t> sums(band_width);
  for (size_t y = 0; y < rows.size(); ++y) {
    const Taps& taps = rows[y];
    const uint8_t* src = band.data() + static_cast<size_t>(taps.first - row_begin) * band_width;
    resample_column(src, band_width, taps, sums.data(), cropped.data() + y * band_width);
  }
  return cropped;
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

void preprocess(const VImage& rgb, const PreprocessConfig& config, std::vector<float>& out) {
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
  const std::vector<uint8_t> cropped =
      resize_and_crop(pixels, width, height, new_width, new_height, box);

  const size_t plane = static_cast<size_t>(crop_width) * static_cast<size_t>(crop_height);
  const size_t start = out.size();
  out.resize(start + 3 * plane);
  for (size_t c = 0; c < 3; ++c) {
    const float mean = config.mean[c];
    const float std = config.std[c];
    float* dst = out.data() + start + c * plane;
    for (size_t i = 0; i < plane; ++i) {
      dst[i] = (static_cast<float>(cropped[i * 3 + c]) * config.rescale_factor - mean) / std;
    }
  }
}

}  // namespace tarvimo::clip
