#include "tarvimo_sync/classify/clip/image_input.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

// The photo as 3-band 8-bit sRGB, not yet decoded, except a CMYK photo,
// which is converted in memory.
VImage rgb_pipeline(const std::filesystem::path& path, PhotoFormats formats,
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
  return image;
}

CropResize make_crop_resize(int width, int height, const PreprocessConfig& config) {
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
  return CropResize(width, height, new_width, new_height, box);
}

const uint8_t* memory_pixels(const VImage& rgb) {
  if (rgb.bands() != 3 || rgb.format() != VIPS_FORMAT_UCHAR)
    throw Error("不是 8 位 RGB 图像", IMAGE_ERROR);
  const auto* pixels = static_cast<const uint8_t*>(vips_image_get_data(rgb.get_image()));
  if (pixels == nullptr) throw Error("图像不在内存中", IMAGE_ERROR);
  return pixels;
}

void append_normalised(const std::vector<uint8_t>& cropped, const PreprocessConfig& config,
                       std::vector<float>& out) {
  const size_t plane = config.crop_width * config.crop_height;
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

}  // namespace

VImage decode_rgb(const std::filesystem::path& path, PhotoFormats formats,
                  std::unique_lock<std::mutex>* turn) {
  // Decoding happens here, so that a broken file fails now, as a photo
  // that cannot be decoded, and not later inside the batch.
  return rgb_pipeline(path, formats, turn).copy_memory();
}

SharedDecode::SharedDecode(std::filesystem::path path, const PreprocessConfig& config,
                           PhotoFormats formats)
    : path_(std::move(path)), config_(config), formats_(formats) {}

void SharedDecode::decode(std::unique_lock<std::mutex>* turn, std::vector<float>& out,
                          std::string& failure) {
  // However the decode ends, the helpers stop waiting, the strips they took
  // are done before the rows go, and the loader lets go of its decoder.
  struct End {
    SharedDecode& shared;
    bool decoded = false;
    ~End() {
      std::unique_lock lock(shared.mutex_);
      shared.ended_ = true;
      shared.failed_ = shared.failed_ || !decoded;
      shared.changed_.notify_all();
      shared.changed_.wait(lock, [&] { return shared.in_flight_ == 0; });
      if (shared.image_) vips_image_minimise_all(shared.image_->get_image());
    }
  } end{*this};

  start(rgb_pipeline(path_, formats_, turn), failure);
  const int height = image_->height();
  std::unique_lock lock(mutex_);
  for (int share = 0; share * SHARE_ROWS < height; ++share) {
    Share& slot = shares_[static_cast<size_t>(share) % SLOTS];
    // The slot's rows go only once its strips are done, by a helper or here.
    while (slot.pending > 0) {
      if (taken_ < (share - SLOTS + 1) * PIECES) {
        resample(lock, taken_++);
      } else {
        changed_.wait(lock);
      }
    }
    const int first = share * SHARE_ROWS;
    const int count = std::min(SHARE_ROWS, height - first);
    lock.unlock();
    slot.region->prepare(0, first, image_->width(), count);
    lock.lock();
    slot.first = first;
    slot.count = count;
    slot.pending = resize_ ? PIECES : 0;
    published_ = share + 1;
    changed_.notify_all();
  }
  end.decoded = true;
  ended_ = true;
  changed_.notify_all();
  while (resize_ && taken_ < published_ * PIECES) resample(lock, taken_++);
  changed_.wait(lock, [&] { return in_flight_ == 0; });
  if (failure.empty()) failure = helper_failure_;
  if (resize_ && failure.empty()) append_normalised(resize_->vertical(), config_, out);
}

void SharedDecode::help() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Every row is decoded, those the crop leaves out included, so that a
    // broken file fails as a photo that cannot be decoded; the strips
    // outside the crop cost nothing.
    changed_.wait(lock, [&] {
      return failed_ || (started_ && !resize_) || (ended_ && taken_ == published_ * PIECES) ||
             taken_ < published_ * PIECES;
    });
    if (failed_ || !resize_ || taken_ == published_ * PIECES) return;
    resample(lock, taken_++);
  }
}

void SharedDecode::start(const VImage& image, std::string& failure) {
  std::optional<CropResize> resize;
  try {
    resize.emplace(make_crop_resize(image.width(), image.height(), config_));
  } catch (const Error& e) {
    failure = error_kind(e);
  }
  const std::lock_guard lock(mutex_);
  image_ = image;
  for (Share& share : shares_) share.region.emplace(image.region());
  resize_ = std::move(resize);
  started_ = true;
  changed_.notify_all();
}

void SharedDecode::resample(std::unique_lock<std::mutex>& lock, int strip) {
  Share& share = shares_[static_cast<size_t>(strip / PIECES) % SLOTS];
  const int first = share.first + (strip % PIECES) * (SHARE_ROWS / PIECES);
  const int count = std::min(SHARE_ROWS / PIECES, share.first + share.count - first);
  ++in_flight_;
  lock.unlock();
  std::string failure;
  try {
    if (count > 0) {
      const vips::VRegion& region = *share.region;
      resize_->horizontal(region.addr(0, first), region.stride(), first, count);
    }
  } catch (const std::exception& e) {
    failure = error_kind(e);
  } catch (...) {
    failure = "Error";
  }
  lock.lock();
  if (helper_failure_.empty()) helper_failure_ = failure;
  --share.pending;
  --in_flight_;
  changed_.notify_all();
}

void decode_preprocessed(const std::filesystem::path& path, const PreprocessConfig& config,
                         PhotoFormats formats, std::unique_lock<std::mutex>* turn,
                         std::vector<float>& out, std::string& failure) {
  SharedDecode(path, config, formats).decode(turn, out, failure);
}

void preprocess(const VImage& rgb, const PreprocessConfig& config, std::vector<float>& out) {
  const uint8_t* pixels = memory_pixels(rgb);
  CropResize resize = make_crop_resize(rgb.width(), rgb.height(), config);
  resize.horizontal(pixels, static_cast<size_t>(rgb.width()) * 3, 0, rgb.height());
  append_normalised(resize.vertical(), config, out);
}

}  // namespace tarvimo::clip
