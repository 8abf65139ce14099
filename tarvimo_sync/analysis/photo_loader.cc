#include "tarvimo_sync/analysis/photo_loader.h"

#include <cerrno>
#include <fstream>

#include "tarvimo_sync/analysis/decode_memory.h"
#include "tarvimo_sync/analysis/raw_photo.h"
#include "tarvimo_sync/analysis/thumb_ladder.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/files.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

// The PNG signature and the whole IHDR chunk up to its interlace byte.
constexpr size_t HEAD_BYTES = 29;

[[noreturn]] void fail_to_open(const fs::path& path, int error) {
  const std::string name = path_to_utf8(path);
  if (error == EACCES || error == EPERM)
    throw Error("没有权限读取文件: " + name, "PermissionError");
  if (error == ENOENT || error == ENOTDIR)
    throw Error("无法打开文件: " + name, "FileNotFoundError");
  throw Error("无法打开文件: " + name, "OSError");
}

// The first bytes of a regular file. A pipe named like a photo must not
// block the open until a writer comes, for ever.
std::string read_head(const fs::path& path) {
  platform::File file;
  if (const std::error_code error = file.open_for_reading(path)) fail_to_open(path, error.value());
  platform::FileStatus info;
  if (file.status(info) || !info.regular) {
    throw Error("无法打开文件: " + path_to_utf8(path), "FileNotFoundError");
  }
  std::string head(HEAD_BYTES, '\0');
  size_t got = 0;
  while (got < head.size()) {
    size_t n = 0;
    if (file.read(head.data() + got, head.size() - got, n) || n == 0) break;
    got += n;
  }
  file.close();
  head.resize(got);
  return head;
}

// libvips's own decoders of the photo formats, which it counts as safe for
// untrusted input; BMP it reads only through ImageMagick, which is given
// BMP content alone. RAW goes to LibRaw instead.
const char* vips_loader(PhotoFormat format) {
  switch (format) {
    case PhotoFormat::JPEG:
      return "jpegload";
    case PhotoFormat::PNG:
      return "pngload";
    case PhotoFormat::WEBP:
      return "webpload";
    case PhotoFormat::TIFF:
      return "tiffload";
    case PhotoFormat::BMP:
      return "magickload";
    case PhotoFormat::HEIF:
      return "heifload";
    case PhotoFormat::JXL:
      return "jxlload";
    case PhotoFormat::RAW:
      break;
  }
  return nullptr;
}

bool can_shrink_on_load(PhotoFormat format) {
  return format == PhotoFormat::JPEG || format == PhotoFormat::WEBP;
}

// The name goes to the loader as it is: no "[option]" suffix is parsed
// from it. libvips takes file names as UTF-8 on every platform; a wide
// name would be taken for the option's bool overload.
VImage open_with(const fs::path& path, PhotoFormat format, vips::VOption* options) {
  try {
    VImage image;
    const std::string name = path_to_utf8(path);
    VImage::call(vips_loader(format), options->set("filename", name.c_str())->set("out", &image));
    return image;
  } catch (const vips::VError& e) {
    throw Error(e.what(), "VipsError");
  }
}

// Truncated data is an error rather than a photo padded with grey; lesser
// damage that the decoder gets past (such as stray bytes between markers)
// still gives a picture.
vips::VOption* decode_options(PhotoFormat format, int shrink) {
  vips::VOption* options = VImage::option()
                               ->set("access", VIPS_ACCESS_SEQUENTIAL)
                               ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  if (shrink == 1) return options;
  if (format == PhotoFormat::JPEG) return options->set("shrink", shrink);
  return options->set("scale", 1.0 / shrink);
}

[[noreturn]] void refuse_bomb(const std::string& why) {
  throw Error(why, "DecompressionBombError");
}

std::mutex large_decode_mutex;

// libvips 8.14's HEIF loader attaches the ICC profile to its output
// without a copy: the blob points into libheif's memory, which goes when
// the loader is disposed, and every image made from that output shares the
// pointer. Once the pixels are in memory the loader is gone, and a save
// (or an lcms2 transform) then reads freed memory. `image` must be a fresh
// copy; its profile becomes a copy that the image itself owns.
void own_colour_profile(VImage& image) {
  if (image.get_typeof(VIPS_META_ICC_NAME) == 0) return;
  const void* data = nullptr;
  size_t length = 0;
  if (vips_image_get_blob(image.get_image(), VIPS_META_ICC_NAME, &data, &length) != 0) {
    vips_error_clear();
    image.remove(VIPS_META_ICC_NAME);
    return;
  }
  vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, data, length);
}

}  // namespace

PhotoHeader read_photo_header(const fs::path& path, PhotoFormats formats) {
  const std::string head = read_head(path);
  auto format = photo_format_of(head);
  // Most RAW formats are TIFF files to their first bytes; LibRaw's reading
  // of the metadata tells a camera's RAW from a TIFF picture.
  if (format == PhotoFormat::TIFF && formats == PhotoFormats::ALL && is_camera_raw(path)) {
    format = PhotoFormat::RAW;
  }
  if (!format || !takes(formats, *format)) {
    throw Error("无法识别的图片文件: " + path_to_utf8(path), "UnidentifiedImageError");
  }
  // A libvips built without ImageMagick has no BMP loader at all, and one
  // without libheif or libjxl none for those.
  if (*format != PhotoFormat::RAW && vips_type_find("VipsOperation", vips_loader(*format)) == 0) {
    throw Error("无法识别的图片文件: " + path_to_utf8(path), "UnidentifiedImageError");
  }
  PhotoHeader header;
  header.format = *format;
  if (*format == PhotoFormat::RAW) header.raw_layout = raw_layout_of(head);
  if (*format == PhotoFormat::PNG) header.png = png_header_of(head);
  if (*format == PhotoFormat::JPEG) {
    std::ifstream in(path, std::ios::binary);
    header.jpeg = read_jpeg_frame(in);
  }
  return header;
}

VImage open_photo(const fs::path& path, PhotoFormats formats) {
  // The format first: options made before a refusal would be lost.
  const PhotoFormat format = read_photo_header(path, formats).format;
  if (format == PhotoFormat::RAW) return load_raw(path, load_shrink, nullptr).image;
  return open_with(path, format, VImage::option());
}

std::unique_lock<std::mutex> large_decode_turn() {
  return std::unique_lock(large_decode_mutex, std::defer_lock);
}

// Every step a photo passes through is bounded before it starts, so no
// decode runs long or grows without limit: the format comes from the
// content (no decoder of videos or documents is ever reached), the pixel
// count and the decoder's memory are judged from the header before any
// pixel is decoded, decoding then costs time in proportion to those, and
// truncated data ends it at once ("fail_on") instead of padding it out.
LoadedPhoto load_photo(const fs::path& path, const ShrinkRule& shrink,
                       std::unique_lock<std::mutex>* turn, PhotoFormats formats) {
  const PhotoHeader header = read_photo_header(path, formats);
  if (header.format == PhotoFormat::RAW) return load_raw(path, shrink, turn);
  VImage image = open_with(path, header.format, decode_options(header.format, 1));
  const int64_t width = image.width();
  const int64_t height = image.height();
  if (width * height > MAX_IMAGE_PIXELS) {
    refuse_bomb("图片像素过多 (" + std::to_string(width) + "x" + std::to_string(height) + ")");
  }
  const int factor = can_shrink_on_load(header.format) ? shrink(width, height) : 1;
  const uint64_t memory = decode_memory(header, width, height, factor);
  if (memory > MAX_DECODE_BYTES) {
    refuse_bomb("解码所需内存过多 (约 " + std::to_string(memory >> 20) + " MiB)");
  }
  if (turn != nullptr && memory > LARGE_DECODE_BYTES) turn->lock();
  if (factor > 1) image = open_with(path, header.format, decode_options(header.format, factor));
  if (header.format == PhotoFormat::HEIF || header.format == PhotoFormat::JXL) {
    // Their decoders have applied the container's (or codestream's)
    // orientation; an EXIF orientation left beside it must not turn the
    // photo a second time.
    image = image.copy();
    image.remove(VIPS_META_ORIENTATION);
    own_colour_profile(image);
  }
  return {image, width, height};
}

}  // namespace tarvimo
