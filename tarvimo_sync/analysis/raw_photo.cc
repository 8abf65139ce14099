#include "tarvimo_sync/analysis/raw_photo.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <istream>
#include <memory>
#include <streambuf>

#include "tarvimo_sync/analysis/decode_memory.h"
#include "tarvimo_sync/analysis/meta_rules.h"
#include "tarvimo_sync/analysis/thumbnail.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/paths.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using vips::VImage;
using Clock = std::chrono::steady_clock;

// LibRaw asks this between the steps of a development; a late one is
// cancelled there.
int cancel_when_late(void* deadline, LibRaw_progress, int, int) {
  return Clock::now() > *static_cast<Clock::time_point*>(deadline) ? 1 : 0;
}

// LibRaw 0.21 moved the limits of the raw data out of the processing
// parameters into rawparams.
unsigned& max_raw_memory_mb(LibRaw& raw) {
#if LIBRAW_COMPILE_CHECK_VERSION_NOTLESS(0, 21)
  return raw.imgdata.rawparams.max_raw_memory_mb;
#else
  return raw.imgdata.params.max_raw_memory_mb;
#endif
}

// LibRaw would print damage it meets to the error stream; the failure it
// returns is what counts.
void ignore_data_error(void*, const char*, int) {}

// One LibRaw processor on one file, its metadata read. The processor is
// large, so it lives on the heap.
class RawFile {
 public:
  explicit RawFile(const fs::path& path)
      : path_(path),
        raw_(std::make_unique<LibRaw>()),
        deadline_(Clock::now() + std::chrono::seconds(RAW_DECODE_SECONDS)) {
    // LibRaw's own ceiling for the sensor data it holds, which is the
    // largest buffer of a development.
    max_raw_memory_mb(*raw_) = static_cast<unsigned>(MAX_DECODE_BYTES >> 20);
    raw_->set_progress_handler(cancel_when_late, &deadline_);
    raw_->set_dataerror_handler(ignore_data_error, nullptr);
    // The wide name on Windows, where LibRaw's narrow open_file goes through
    // the ANSI code page.
    check(raw_->open_file(path.c_str()));
  }

  RawFile(const RawFile&) = delete;  // LibRaw keeps a pointer to deadline_
  RawFile& operator=(const RawFile&) = delete;

  LibRaw& lib() { return *raw_; }

  // Throws the Error for a LibRaw status other than success.
  void check(int status) const {
    if (status == LIBRAW_SUCCESS) return;
    const std::string name = path_to_utf8(path_);
    if (status == LIBRAW_FILE_UNSUPPORTED) {
      throw Error("无法识别的 RAW 文件: " + name, "UnidentifiedImageError");
    }
    if (status == LIBRAW_TOO_BIG) {
      throw Error("RAW 数据过大: " + name, "DecompressionBombError");
    }
    throw Error("RAW 文件无法解码 (" + std::string(LibRaw::strerror(status)) + "): " + name,
                "LibRawError");
  }

 private:
  fs::path path_;
  std::unique_ptr<LibRaw> raw_;
  Clock::time_point deadline_;
};

// LibRaw's flip (dcraw's code: bit 2 transposes, bit 1 turns upside down,
// bit 0 mirrors) as the EXIF orientation that undoes the same.
int exif_orientation_of(int flip) {
  constexpr int ORIENTATION_OF_FLIP[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  return ORIENTATION_OF_FLIP[flip & 7];
}

int64_t long_edge(int64_t width, int64_t height) { return std::max(width, height); }

void refuse_bomb_if_huge(const libraw_image_sizes_t& sizes) {
  const int64_t stored = int64_t{sizes.raw_width} * sizes.raw_height;
  const int64_t shown = int64_t{sizes.width} * sizes.height;
  if (std::max(stored, shown) > MAX_IMAGE_PIXELS) {
    throw Error("图片像素过多 (" + std::to_string(sizes.raw_width) + "x" +
                    std::to_string(sizes.raw_height) + ")",
                "DecompressionBombError");
  }
}

// Bytes in memory read as a stream, without a copy of them.
class BytesView : public std::streambuf {
 public:
  explicit BytesView(std::string_view bytes) {
    char* start = const_cast<char*>(bytes.data());  // never written: no put area
    setg(start, start, start + bytes.size());
  }
};

// A JPEG preview, decoded in memory with the shrink `shrink` allows; nullopt
// when it is smaller than `needed_edge` or beyond the decoding limits.
// `bytes` must outlive the call only: the pixels are copied out.
std::optional<VImage> decode_jpeg_preview(std::string_view bytes, int64_t needed_edge,
                                          const ShrinkRule& shrink,
                                          std::unique_lock<std::mutex>* turn) {
  BytesView view(bytes);
  std::istream in(&view);
  PhotoHeader header;
  header.jpeg = read_jpeg_frame(in);
  if (!header.jpeg) return std::nullopt;
  const int64_t width = header.jpeg->width;
  const int64_t height = header.jpeg->height;
  if (long_edge(width, height) < needed_edge || width * height > MAX_IMAGE_PIXELS) {
    return std::nullopt;
  }
  const int factor = shrink(width, height);
  const uint64_t memory = decode_memory(header, width, height, factor);
  if (memory > MAX_DECODE_BYTES) return std::nullopt;
  if (turn != nullptr && memory > LARGE_DECODE_BYTES && !turn->owns_lock()) turn->lock();
  VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
  try {
    VImage image = VImage::jpegload_buffer(blob, VImage::option()
                                                     ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                     ->set("fail_on", VIPS_FAIL_ON_TRUNCATED)
                                                     ->set("shrink", factor))
                       .copy_memory();
    vips_area_unref(VIPS_AREA(blob));
    return image;
  } catch (const vips::VError&) {
    vips_area_unref(VIPS_AREA(blob));
    throw;
  }
}

// An uncompressed 8-bit preview (RGB or grey), as some cameras store it.
std::optional<VImage> bitmap_preview(const libraw_thumbnail_t& thumb, int64_t needed_edge) {
  const int64_t width = thumb.twidth;
  const int64_t height = thumb.theight;
  if (long_edge(width, height) < needed_edge || (thumb.tcolors != 1 && thumb.tcolors != 3) ||
      width * height * thumb.tcolors > int64_t{thumb.tlength}) {
    return std::nullopt;
  }
  VipsImage* image =
      vips_image_new_from_memory_copy(thumb.thumb, thumb.tlength, static_cast<int>(width),
                                      static_cast<int>(height), thumb.tcolors, VIPS_FORMAT_UCHAR);
  if (image == nullptr) throw vips::VError();
  return VImage(image);
}

// The largest preview the camera embedded, decoded; nullopt when there is
// none of at least `needed_edge`, or it does not decode (a damaged preview
// leaves the sensor data to develop).
std::optional<VImage> decode_preview(RawFile& file, int64_t needed_edge, const ShrinkRule& shrink,
                                     std::unique_lock<std::mutex>* turn) {
  if (file.lib().unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
  const libraw_thumbnail_t& thumb = file.lib().imgdata.thumbnail;
  if (thumb.thumb == nullptr || thumb.tlength == 0) return std::nullopt;
  try {
    if (thumb.tformat == LIBRAW_THUMBNAIL_JPEG) {
      return decode_jpeg_preview(std::string_view(thumb.thumb, thumb.tlength), needed_edge, shrink,
                                 turn);
    }
    if (thumb.tformat == LIBRAW_THUMBNAIL_BITMAP) return bitmap_preview(thumb, needed_edge);
  } catch (const vips::VError&) {
    vips_error_clear();
  }
  return std::nullopt;
}

// What a development holds at its peak: the sensor data (one sample a
// pixel for a colour-filter sensor, four otherwise), LibRaw's working image
// of four 16-bit channels, its 8-bit output and our copy of that.
uint64_t development_memory(const LibRaw& raw, bool half) {
  const libraw_image_sizes_t& sizes = raw.imgdata.sizes;
  const uint64_t sensor =
      uint64_t{sizes.raw_width} * sizes.raw_height * (raw.imgdata.idata.filters != 0 ? 2 : 8);
  const uint64_t divisor = half ? 2 : 1;
  const uint64_t pixels =
      (uint64_t{sizes.width} / divisor + 1) * (uint64_t{sizes.height} / divisor + 1);
  return sensor + pixels * (8 + 3 + 3);
}

// The sensor data developed, as stored (not turned): at half size, which
// skips the demosaic, unless that would leave fewer than `needed_edge`
// pixels along the long edge.
VImage develop(RawFile& file, int64_t needed_edge, std::unique_lock<std::mutex>* turn) {
  LibRaw& raw = file.lib();
  const bool half = long_edge(raw.imgdata.sizes.width, raw.imgdata.sizes.height) / 2 >= needed_edge;
  const uint64_t memory = development_memory(raw, half);
  if (memory > MAX_DECODE_BYTES) {
    throw Error("解码所需内存过多 (约 " + std::to_string(memory >> 20) + " MiB)",
                "DecompressionBombError");
  }
  if (turn != nullptr && memory > LARGE_DECODE_BYTES && !turn->owns_lock()) turn->lock();
  libraw_output_params_t& params = raw.imgdata.params;
  params.half_size = half ? 1 : 0;
  params.user_flip = 0;  // the orientation travels as metadata, like a JPEG's
  params.output_bps = 8;
  params.use_camera_wb = 1;
  file.check(raw.unpack());
  file.check(raw.dcraw_process());
  int status = LIBRAW_SUCCESS;
  const std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> developed(
      raw.dcraw_make_mem_image(&status), LibRaw::dcraw_clear_mem);
  file.check(status);
  if (developed == nullptr || developed->type != LIBRAW_IMAGE_BITMAP || developed->bits != 8 ||
      (developed->colors != 1 && developed->colors != 3)) {
    file.check(LIBRAW_UNSPECIFIED_ERROR);
  }
  VipsImage* image =
      vips_image_new_from_memory_copy(developed->data, developed->data_size, developed->width,
                                      developed->height, developed->colors, VIPS_FORMAT_UCHAR);
  if (image == nullptr) throw vips::VError();
  return VImage(image);
}

// `image` marked with the RAW's orientation alone, whatever its own
// metadata said.
VImage oriented(VImage image, int flip) {
  image = image.copy(VImage::option()->set(
      "interpretation", image.bands() == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
  image.remove(VIPS_META_ORIENTATION);
  image.set(VIPS_META_ORIENTATION, exif_orientation_of(flip));
  return image;
}

double dms_of(const float (&parts)[3], char ref) {
  return _dms(std::vector<ExifComponent>{double{parts[0]}, double{parts[1]}, double{parts[2]}},
              std::string(1, ref));
}

}  // namespace

bool is_camera_raw(const fs::path& path) {
  try {
    RawFile file(path);
    return file.lib().imgdata.sizes.raw_width > 0 && file.lib().imgdata.sizes.raw_height > 0;
  } catch (const std::exception&) {
    return false;
  }
}

LoadedPhoto load_raw(const fs::path& path, const ShrinkRule& shrink,
                     std::unique_lock<std::mutex>* turn) {
  RawFile file(path);
  const libraw_image_sizes_t& sizes = file.lib().imgdata.sizes;
  refuse_bomb_if_huge(sizes);
  // Read now: a development resets it.
  const int flip = sizes.flip;
  const int64_t developed_edge = long_edge(sizes.width, sizes.height);
  const int64_t needed_edge = std::min<int64_t>(THUMB_LONG_EDGE, developed_edge);
  std::optional<VImage> image = decode_preview(file, needed_edge, shrink, turn);
  if (!image) image = develop(file, needed_edge, turn);
  // The size at full resolution of what was decoded: the preview's or the
  // development's own proportions scaled to the developed long edge, so
  // that no consumer stretches it.
  const double scale =
      static_cast<double>(developed_edge) / long_edge(image->width(), image->height());
  const auto full = [scale](int edge) { return std::max<int64_t>(1, std::llround(edge * scale)); };
  return {oriented(*image, flip), full(image->width()), full(image->height())};
}

std::optional<RawCapture> read_raw_capture(const fs::path& path) {
  try {
    RawFile file(path);
    LibRaw& raw = file.lib();
    RawCapture capture;
    capture.make = raw.imgdata.idata.make;
    capture.model = raw.imgdata.idata.model;
    if (raw.imgdata.other.timestamp > 0) capture.taken = raw.imgdata.other.timestamp;
    const libraw_gps_info_t& gps = raw.imgdata.other.parsed_gps;
    if (gps.gpsparsed) {
      capture.latitude = dms_of(gps.latitude, gps.latref);
      capture.longitude = dms_of(gps.longitude, gps.longref);
    }
    // The developed size (pixel aspect and Fuji's turned sensors taken
    // into account), with the orientation's transposition undone.
    if (raw.adjust_sizes_info_only() == LIBRAW_SUCCESS) {
      const libraw_image_sizes_t& sizes = raw.imgdata.sizes;
      const bool transposed = (sizes.flip & 4) != 0;
      capture.width = transposed ? sizes.iheight : sizes.iwidth;
      capture.height = transposed ? sizes.iwidth : sizes.iheight;
    }
    return capture;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tarvimo
