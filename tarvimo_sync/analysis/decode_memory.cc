#include "tarvimo_sync/analysis/decode_memory.h"

#include <algorithm>

namespace tarvimo {
namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The DCT blocks of one component, padded to whole MCUs as libjpeg keeps
// them, times 64 coefficients of 2 bytes.
uint64_t coefficient_bytes(const JpegFrame& frame, int64_t width, int64_t height) {
  int max_h = 1;
  int max_v = 1;
  for (const auto& c : frame.components) {
    max_h = std::max(max_h, c.horizontal);
    max_v = std::max(max_v, c.vertical);
  }
  const uint64_t mcus_across = ceil_div(static_cast<uint64_t>(width), 8 * max_h);
  const uint64_t mcus_down = ceil_div(static_cast<uint64_t>(height), 8 * max_v);
  uint64_t blocks = 0;
  for (const auto& c : frame.components) {
    blocks += mcus_across * c.horizontal * mcus_down * c.vertical;
  }
  return blocks * 64 * 2;
}

uint64_t decoder_bytes(const PhotoHeader& header, uint64_t width, uint64_t height,
                       uint64_t shrunk_pixels) {
  switch (header.format) {
    case PhotoFormat::JPEG:
      if (header.jpeg && header.jpeg->progressive) {
        return coefficient_bytes(*header.jpeg, static_cast<int64_t>(width),
                                 static_cast<int64_t>(height));
      }
      return 0;
    case PhotoFormat::PNG:
      if (header.png && header.png->interlaced) {
        return width * height * static_cast<uint64_t>(header.png->bytes_per_pixel);
      }
      return 0;
    case PhotoFormat::WEBP:
      return shrunk_pixels * 4;
    case PhotoFormat::BMP:
      return width * height * (8 + 4);
    case PhotoFormat::TIFF:
      return 0;
    case PhotoFormat::HEIF:
      // libheif decodes the whole image into YCbCr planes (up to 16-bit at
      // 4:4:4) and converts it into an interleaved RGBA copy.
      return width * height * (6 + 4);
    case PhotoFormat::JXL:
      // libjxl keeps the whole frame in float channels, then hands out RGBA.
      return width * height * (4 * 4 + 4);
    case PhotoFormat::RAW:
      return 0;  // LibRaw's own reckoning (load_raw)
  }
  return 0;
}

}  // namespace

uint64_t decode_memory(const PhotoHeader& header, int64_t width, int64_t height, int shrink) {
  const uint64_t w = static_cast<uint64_t>(std::max<int64_t>(width, 0));
  const uint64_t h = static_cast<uint64_t>(std::max<int64_t>(height, 0));
  const uint64_t s = static_cast<uint64_t>(std::max(shrink, 1));
  const uint64_t shrunk_pixels = ceil_div(w, s) * ceil_div(h, s);
  // The decoded copy: 8-bit RGB, held for every attempt of the ladder.
  return decoder_bytes(header, w, h, shrunk_pixels) + shrunk_pixels * 3;
}

}  // namespace tarvimo
