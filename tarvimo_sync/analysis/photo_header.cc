#include "tarvimo_sync/analysis/photo_header.h"

#include <algorithm>

namespace tarvimo {
namespace {

bool starts_with(std::string_view head, std::string_view signature) {
  return head.substr(0, signature.size()) == signature;
}

int byte_at(std::string_view bytes, size_t at) { return static_cast<unsigned char>(bytes[at]); }

uint32_t be32_at(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(byte_at(bytes, at)) << 24 | byte_at(bytes, at + 1) << 16 |
         byte_at(bytes, at + 2) << 8 | byte_at(bytes, at + 3);
}

int next_byte(std::istream& in) {
  const int c = in.get();
  return c == std::char_traits<char>::eof() ? -1 : c;
}

std::optional<int> read_be16(std::istream& in) {
  const int high = next_byte(in);
  const int low = next_byte(in);
  if (high < 0 || low < 0) return std::nullopt;
  return high << 8 | low;
}

// SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC), which share the range.
bool is_frame_marker(int marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool is_progressive_marker(int marker) {
  return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

// Markers that stand alone, without a length: TEM and RST0..RST7.
bool stands_alone(int marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

std::optional<JpegFrame> read_frame_segment(std::istream& in, int marker) {
  JpegFrame frame;
  frame.progressive = is_progressive_marker(marker);
  if (!read_be16(in) || next_byte(in) < 0) return std::nullopt;  // length, sample precision
  const auto height = read_be16(in);
  const auto width = read_be16(in);
  const int count = next_byte(in);
  if (!height || !width || count < 1) return std::nullopt;
  frame.height = *height;
  frame.width = *width;
  for (int i = 0; i < count; ++i) {
    next_byte(in);  // component id
    const int sampling = next_byte(in);
    if (next_byte(in) < 0 || sampling < 0) return std::nullopt;  // quantisation table
    // A factor of 0 is invalid; the decoder refuses it, the estimate takes 1.
    frame.components.push_back({std::max(1, sampling >> 4), std::max(1, sampling & 0x0F)});
  }
  return frame;
}

// The major brands of HEIF still images (HEVC, AV1 and the generic image
// brands). Video brands ("qt  ", "isom", "mp42", "avis" ...) stay out:
// libheif is never handed a movie.
bool is_heif_brand(std::string_view brand) {
  using namespace std::string_view_literals;
  for (const std::string_view still :
       {"heic"sv, "heix"sv, "heim"sv, "heis"sv, "mif1"sv, "mif2"sv, "avif"sv}) {
    if (brand == still) return true;
  }
  return false;
}

bool is_tiff(std::string_view head) {
  using namespace std::string_view_literals;
  for (const std::string_view tiff : {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv}) {
    if (starts_with(head, tiff)) return true;
  }
  return false;
}

// The RAW formats of their own containers: Canon CR3 (an ISO media file of
// brand "crx ") and Sigma X3F.
bool is_other_raw(std::string_view head) {
  using namespace std::string_view_literals;
  return (head.size() >= 12 && head.substr(4, 8) == "ftypcrx "sv) || starts_with(head, "FOVb"sv);
}

}  // namespace

bool takes(PhotoFormats formats, PhotoFormat format) {
  return formats == PhotoFormats::ALL ||
         (format != PhotoFormat::HEIF && format != PhotoFormat::JXL && format != PhotoFormat::RAW);
}

std::optional<PhotoFormat> photo_format_of(std::string_view head) {
  using namespace std::string_view_literals;
  if (starts_with(head, "\xFF\xD8\xFF")) return PhotoFormat::JPEG;
  if (starts_with(head, "\x89PNG\r\n\x1A\n")) return PhotoFormat::PNG;
  if (starts_with(head, "RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") {
    return PhotoFormat::WEBP;
  }
  if (is_tiff(head)) return PhotoFormat::TIFF;
  if (starts_with(head, "BM")) return PhotoFormat::BMP;
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp" && is_heif_brand(head.substr(8, 4))) {
    return PhotoFormat::HEIF;
  }
  // A bare JPEG XL codestream, or one in its ISO container.
  if (starts_with(head, "\xFF\x0A"sv) || starts_with(head, "\0\0\0\x0CJXL \r\n\x87\n"sv)) {
    return PhotoFormat::JXL;
  }
  // TIFF-structured RAW files came out as TIFF above.
  if (raw_layout_of(head) != RawLayout::OTHER || is_other_raw(head)) return PhotoFormat::RAW;
  return std::nullopt;
}

RawLayout raw_layout_of(std::string_view head) {
  using namespace std::string_view_literals;
  for (const std::string_view orf : {"IIRO"sv, "IIRS"sv, "MMOR"sv}) {
    if (starts_with(head, orf)) return RawLayout::ORF;
  }
  if (starts_with(head, "IIU\0"sv)) return RawLayout::RW2;
  if (starts_with(head, "FUJIFILM"sv)) return RawLayout::RAF;
  if (is_tiff(head)) return RawLayout::TIFF;
  return RawLayout::OTHER;
}

std::optional<JpegFrame> read_jpeg_frame(std::istream& in) {
  if (next_byte(in) != 0xFF || next_byte(in) != 0xD8) return std::nullopt;
  // Every turn consumes at least one byte, so the walk ends with the stream.
  for (;;) {
    int c = next_byte(in);
    if (c < 0) return std::nullopt;
    if (c != 0xFF) continue;  // stray bytes between segments, as decoders skip them
    do c = next_byte(in);
    while (c == 0xFF);
    if (c < 0) return std::nullopt;
    if (c == 0x00 || c == 0xD8 || stands_alone(c)) continue;
    if (c == 0xD9 || c == 0xDA) return std::nullopt;  // end of image, or a scan: no frame first
    if (is_frame_marker(c)) return read_frame_segment(in, c);
    const auto length = read_be16(in);
    if (!length || *length < 2) return std::nullopt;
    in.ignore(*length - 2);
  }
}

std::optional<std::string> read_jxl_exif(std::istream& in) {
  constexpr std::string_view SIGNATURE{"\0\0\0\x0CJXL \r\n\x87\n", 12};
  std::string head(SIGNATURE.size(), '\0');
  if (!in.read(head.data(), static_cast<std::streamsize>(head.size())) || head != SIGNATURE) {
    return std::nullopt;
  }
  for (int box = 0; box < 64; ++box) {
    char header[8];
    if (!in.read(header, sizeof header)) return std::nullopt;
    const std::string_view type(header + 4, 4);
    uint64_t size = be32_at(std::string_view(header, 8), 0);
    uint64_t header_size = 8;
    if (size == 1) {  // a 64-bit size follows
      char large[8];
      if (!in.read(large, sizeof large)) return std::nullopt;
      size = uint64_t{be32_at(std::string_view(large, 8), 0)} << 32 |
             be32_at(std::string_view(large, 8), 4);
      header_size = 16;
    }
    if (size == 0 && type != "Exif") return std::nullopt;  // the last box, to the end
    if (size != 0 && size < header_size) return std::nullopt;
    if (type != "Exif") {
      in.seekg(static_cast<std::streamoff>(size - header_size), std::ios::cur);
      continue;
    }
    // A four-byte offset to the TIFF header, then the block.
    const uint64_t payload = size - header_size;
    if (size == 0 || payload < 4 || payload > MAX_JXL_EXIF_BYTES) return std::nullopt;
    std::string block(payload, '\0');
    if (!in.read(block.data(), static_cast<std::streamsize>(payload))) return std::nullopt;
    const uint32_t offset = be32_at(block, 0);
    if (offset > payload - 4) return std::nullopt;
    return block.substr(4 + offset);
  }
  return std::nullopt;
}

std::optional<PngHeader> png_header_of(std::string_view head) {
  if (head.size() < 29 || !starts_with(head, "\x89PNG\r\n\x1A\n") || head.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  PngHeader header;
  header.width = be32_at(head, 16);
  header.height = be32_at(head, 20);
  const int bit_depth = byte_at(head, 24);
  // Palette images decode to RGB or RGBA; the larger is assumed.
  int samples = 4;
  switch (byte_at(head, 25)) {
    case 0:
      samples = 1;
      break;
    case 2:
      samples = 3;
      break;
    case 4:
      samples = 2;
      break;
  }
  header.bytes_per_pixel = samples * (bit_depth > 8 ? 2 : 1);
  header.interlaced = byte_at(head, 28) == 1;
  return header;
}

}  // namespace tarvimo
