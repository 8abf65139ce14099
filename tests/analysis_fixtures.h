// Fixtures of the photo-analysis tests: small images made with libvips, and
// EXIF blocks written byte by byte (little-endian TIFF layout), so a test can
// build exactly the tags it needs, damaged ones included, without asking the
// EXIF reader under test to write them.
#pragma once

#include <openssl/evp.h>
#include <vips/vips8>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarvimo_sync/analysis/image_component.h"
#include "tests/support/test_support.h"

namespace tarvimo::testing {

enum ExifType : uint16_t {
  BYTE = 1,
  ASCII = 2,
  SHORT = 3,
  LONG = 4,
  RATIONAL = 5,
  UNDEFINED = 7,
  SRATIONAL = 10,
  DOUBLE = 12,
};

struct ExifEntry {
  uint16_t tag = 0;
  uint16_t type = ASCII;
  uint32_t count = 0;
  std::string data;  // the value's bytes, little-endian
  // When set, the entry points here instead of at its data: a damaged block.
  std::optional<uint32_t> forced_offset;
};

inline void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

inline void put32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// ASCII text with its closing NUL; `raw` bytes go in as they are.
inline ExifEntry ascii(uint16_t tag, const std::string& raw) {
  return {tag, ASCII, static_cast<uint32_t>(raw.size() + 1), raw + '\0', std::nullopt};
}

inline ExifEntry rationals(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values,
                           uint16_t type = RATIONAL) {
  std::string data;
  for (const auto& [numerator, denominator] : values) {
    put32(data, numerator);
    put32(data, denominator);
  }
  return {tag, type, static_cast<uint32_t>(values.size()), data, std::nullopt};
}

inline ExifEntry doubles(uint16_t tag, const std::vector<double>& values) {
  std::string data;
  for (const double value : values) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    put32(data, static_cast<uint32_t>(bits));
    put32(data, static_cast<uint32_t>(bits >> 32));
  }
  return {tag, DOUBLE, static_cast<uint32_t>(values.size()), data, std::nullopt};
}

inline ExifEntry short_value(uint16_t tag, uint16_t value) {
  std::string data;
  put16(data, value);
  return {tag, SHORT, 1, data, std::nullopt};
}

struct ExifBlock {
  std::vector<ExifEntry> main;  // IFD0
  std::vector<ExifEntry> exif;  // the Exif sub-directory
  std::vector<ExifEntry> gps;   // the GPS directory
};

// Writes one directory at `offset` of `tiff`, its long values right after it.
inline void write_ifd(std::string& tiff, const std::vector<ExifEntry>& entries) {
  const uint32_t start = static_cast<uint32_t>(tiff.size());
  uint32_t data_offset = start + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
  std::string data;
  put16(tiff, static_cast<uint16_t>(entries.size()));
  for (const auto& entry : entries) {
    put16(tiff, entry.tag);
    put16(tiff, entry.type);
    put32(tiff, entry.count);
    if (entry.forced_offset) {
      put32(tiff, *entry.forced_offset);
    } else if (entry.data.size() <= 4) {
      std::string inline_value = entry.data;
      inline_value.resize(4, '\0');
      tiff += inline_value;
    } else {
      put32(tiff, data_offset + static_cast<uint32_t>(data.size()));
      data += entry.data;
      if (data.size() % 2 != 0) data.push_back('\0');
    }
  }
  put32(tiff, 0);
  tiff += data;
}

// The TIFF structure of an EXIF block; the Exif and GPS pointers are added to
// IFD0 when those directories have entries.
inline std::string tiff_block(const ExifBlock& block) {
  std::string tiff = "II*";
  tiff.push_back('\0');
  put32(tiff, 8);
  auto main = block.main;
  const size_t pointers = (block.exif.empty() ? 0 : 1) + (block.gps.empty() ? 0 : 1);
  // Sizes of IFD0 and its data decide where the sub-directories start.
  size_t main_size = 2 + 12 * (main.size() + pointers) + 4;
  for (const auto& entry : main) {
    if (!entry.forced_offset && entry.data.size() > 4) main_size += (entry.data.size() + 1) / 2 * 2;
  }
  size_t exif_size = 2 + 12 * block.exif.size() + 4;
  for (const auto& entry : block.exif) {
    if (!entry.forced_offset && entry.data.size() > 4) exif_size += (entry.data.size() + 1) / 2 * 2;
  }
  const auto exif_offset = static_cast<uint32_t>(8 + main_size);
  const auto gps_offset = static_cast<uint32_t>(exif_offset + (block.exif.empty() ? 0 : exif_size));
  std::string pointer;
  if (!block.exif.empty()) {
    put32(pointer, exif_offset);
    main.push_back({0x8769, LONG, 1, pointer, std::nullopt});
  }
  if (!block.gps.empty()) {
    pointer.clear();
    put32(pointer, gps_offset);
    main.push_back({0x8825, LONG, 1, pointer, std::nullopt});
  }
  write_ifd(tiff, main);
  if (!block.exif.empty()) write_ifd(tiff, block.exif);
  if (!block.gps.empty()) write_ifd(tiff, block.gps);
  return tiff;
}

// `jpeg` with an APP1 "Exif" segment holding `tiff` right after its SOI.
inline std::string with_exif(const std::string& jpeg, const std::string& tiff) {
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  std::string segment = "\xFF\xE1";
  const auto length = static_cast<uint16_t>(payload.size() + 2);
  segment.push_back(static_cast<char>(length >> 8));
  segment.push_back(static_cast<char>(length & 0xFF));
  return jpeg.substr(0, 2) + segment + payload + jpeg.substr(2);
}

inline std::string blob_bytes(VipsBlob* blob) {
  size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string bytes(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

// A plain JPEG without metadata, in one colour or as smooth gradients.
inline std::string solid_jpeg(int width, int height, std::vector<double> colour = {90, 140, 200}) {
  init_image_libraries();
  const vips::VImage image =
      vips::VImage::black(width, height).new_from_image(colour).cast(VIPS_FORMAT_UCHAR);
  return blob_bytes(image.jpegsave_buffer(vips::VImage::option()->set("strip", true)));
}

// A picture with detail in both directions: orientation mistakes show in it.
inline vips::VImage pattern_image(int width, int height) {
  init_image_libraries();
  const vips::VImage xy = vips::VImage::xyz(width, height);
  const vips::VImage x = xy.extract_band(0);
  const vips::VImage y = xy.extract_band(1);
  const vips::VImage red = x * (255.0 / width);
  const vips::VImage green = y * (255.0 / height);
  const vips::VImage blue = ((x / 37.0).sin() + (y / 53.0).cos() + 2.0) * 60.0;
  return vips::VImage::bandjoin(std::vector<vips::VImage>{red, green, blue})
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The pattern with a camera's grain on it: a photo-sized test picture that
// weighs and decodes like a photo.
inline vips::VImage grainy_image(int width, int height) {
  const vips::VImage grain = vips::VImage::gaussnoise(
      width, height, vips::VImage::option()->set("sigma", 6.0)->set("mean", 0.0));
  return (pattern_image(width, height) + grain)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

inline std::string jpeg_of(const vips::VImage& image) {
  return blob_bytes(image.jpegsave_buffer(vips::VImage::option()->set("strip", true)));
}

// A photo whose header and EXIF are whole but whose picture data turns to
// garbage half-way and breaks off, as a failing card or an interrupted copy
// leaves it: the metadata can still be read, the picture cannot be decoded.
inline std::string damaged_jpeg(const std::string& tiff, int width = 640, int height = 480) {
  const std::string whole = with_exif(jpeg_of(pattern_image(width, height)), tiff);
  return whole.substr(0, whole.size() / 2) + "\x5A\xC3\x11\x8E\x27\xF0\x64\x9B";
}

inline std::string decode_base64(const std::string& text) {
  std::string bytes(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) throw std::runtime_error("not Base64");
  size_t fill = 0;
  while (fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
  bytes.resize(static_cast<size_t>(length) - fill);
  return bytes;
}

inline vips::VImage decode_jpeg(const std::string& jpeg) {
  return vips::VImage::new_from_buffer(jpeg, "").copy_memory();
}

inline uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (const unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// A PNG whose header claims `width` × `height` (8-bit RGB, Adam7 when
// `interlaced`) over almost no pixel data.
inline std::string png_claiming(uint32_t width, uint32_t height, bool interlaced = false) {
  const auto be32 = [](uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((value >> shift) & 0xFF));
    return out;
  };
  const auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  const std::string header = be32(width) + be32(height) + std::string("\x08\x02\x00\x00", 4) +
                             (interlaced ? '\x01' : '\x00');
  // A valid zlib stream of a few zero bytes: far fewer than the header claims.
  const std::string idat("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", idat) +
         chunk("IEND", "");
}

}  // namespace tarvimo::testing
