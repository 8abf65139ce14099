// What a photo file's first bytes tell before any image library parses it:
// the container format, decided from the content alone, and for JPEG and
// PNG the facts that decide how much memory their decoders take. Pure
// functions over bytes and streams; thread-safe.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvimo {

// The containers that hold photos. Anything else (GIF, video, PDF, text)
// is no photo here, whatever its file name says. HEIF (HEIC and AVIF),
// JPEG XL and camera RAW are photos only when a run takes every format.
enum class PhotoFormat { JPEG, PNG, WEBP, TIFF, BMP, HEIF, JXL, RAW };

// Which formats a run takes: "standard" (the seven long-standing
// extensions' formats) or "all" (HEIF, JPEG XL and camera RAW too).
enum class PhotoFormats { STANDARD, ALL };

// Whether a run with `formats` takes photos of `format`.
bool takes(PhotoFormats formats, PhotoFormat format);

// How many leading bytes photo_format_of needs to decide.
inline constexpr size_t PHOTO_SIGNATURE_BYTES = 12;

// The format whose signature `head` (the file's first bytes) starts with.
// Most camera RAW formats are TIFF files to their first bytes and come out
// as TIFF here; only a reader of RAW can tell them apart (read_photo_header).
std::optional<PhotoFormat> photo_format_of(std::string_view head);

// How a camera RAW file is laid out, as far as a metadata reader cares:
// TIFF-structured (DNG, CR2, NEF, ARW, PEF ...), Olympus ORF, Panasonic RW2
// (and Leica RWL), Fujifilm RAF, or another layout (CR3, X3F).
enum class RawLayout { TIFF, ORF, RW2, RAF, OTHER };

// The layout of a RAW whose first bytes are `head`.
RawLayout raw_layout_of(std::string_view head);

// The frame header of a JPEG: whether it is progressive (the decoder then
// keeps every coefficient of the image) and the sampling factors of its
// components.
struct JpegFrame {
  struct Sampling {
    int horizontal = 1;
    int vertical = 1;
  };
  int64_t width = 0;
  int64_t height = 0;
  bool progressive = false;
  std::vector<Sampling> components;
};

// Walks the markers of the JPEG in `in` from its start to the first frame
// header; nullopt when the stream ends, or a scan starts, before one. Reads
// no further than that header.
std::optional<JpegFrame> read_jpeg_frame(std::istream& in);

// The largest Exif block read_jxl_exif hands over.
inline constexpr uint64_t MAX_JXL_EXIF_BYTES = 1 << 20;

// The Exif block (TIFF header onwards) of the JPEG XL container in `in`,
// found among its first 64 top-level boxes; nullopt for a bare codestream,
// a container without one, an Exif box larger than MAX_JXL_EXIF_BYTES or a
// damaged box. Reads no further than the boxes it walks.
std::optional<std::string> read_jxl_exif(std::istream& in);

// The IHDR chunk of a PNG.
struct PngHeader {
  int64_t width = 0;
  int64_t height = 0;
  int bytes_per_pixel = 0;  // as decoded: samples × bytes per sample
  bool interlaced = false;  // Adam7: decoded as a whole image, not row by row
};

// From the file's first 29 bytes; nullopt when they hold no IHDR.
std::optional<PngHeader> png_header_of(std::string_view head);

// What the header of one photo file tells: its format and, for JPEG and
// PNG, the facts that decide how much memory decoding it takes.
struct PhotoHeader {
  PhotoFormat format = PhotoFormat::JPEG;
  std::optional<JpegFrame> jpeg;            // JPEG only, when a frame header was found
  std::optional<PngHeader> png;             // PNG only
  RawLayout raw_layout = RawLayout::OTHER;  // RAW only
};

}  // namespace tarvimo
