// The one way into a photo's pixels, for every consumer (thumbnails, the
// semantic classifier, size probes). The format is decided from the file's
// content before any library parses it, and libvips is then given that
// format's loader alone, so that a file whose content is a video, a PDF, an
// SVG or a GIF is never handed to the libraries behind those, whatever its
// name. Decoding is bounded before it starts: the pixel count and the
// decoder's memory are judged from the header. Thread-safe once
// init_image_libraries() has run.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

#include "tarvimo_sync/analysis/photo_header.h"

namespace tarvimo {

// A header that claims more pixels than this is taken for a decompression
// bomb and refused before any pixel is decoded; image libraries commonly
// apply the same limit.
inline constexpr int64_t MAX_IMAGE_PIXELS = 178'956'970;

// Reads the first bytes of `path` (and a JPEG's markers up to its frame
// header). Throws tarvimo::Error with the kind:
//   "FileNotFoundError"      no such file, or not a regular file (a folder,
//                            a pipe or a device is never opened for reading);
//   "PermissionError"        the file may not be read;
//   "OSError"                any other failure to open it;
//   "UnidentifiedImageError" the content is no JPEG, PNG, WebP, TIFF or BMP
//                            (nor HEIF, JPEG XL or camera RAW when `formats`
//                            is ALL).
// With ALL, a TIFF that LibRaw knows for a camera's RAW is RAW.
PhotoHeader read_photo_header(const std::filesystem::path& path,
                              PhotoFormats formats = PhotoFormats::STANDARD);

// The photo at `path` opened by the loader its content calls for: libvips
// has read the header (size, metadata) and decodes no pixel until asked.
// Throws the errors of read_photo_header, or "VipsError" when the loader
// refuses the header. A RAW is decoded at once, as load_raw gives it for a
// thumbnail.
vips::VImage open_photo(const std::filesystem::path& path,
                        PhotoFormats formats = PhotoFormats::STANDARD);

// A photo ready to decode, as stored (not turned upright; HEIF and JPEG XL
// come already turned by their container's or codestream's own
// orientation, which their decoders apply and libvips then drops), in the
// decoder's own bands, format and interpretation: each consumer converts
// its colours as it needs, then decodes it once, sequentially (copy_memory
// or a single pass). A RAW comes decoded already, marked with the RAW's
// orientation.
struct LoadedPhoto {
  vips::VImage image;      // the full size divided by the shrink
  int64_t full_width = 0;  // the stored size before any shrink
  int64_t full_height = 0;
};

// How far a consumer lets the decoder shrink a photo of the given full
// size while loading it: 1 (full size), 2, 4 or 8.
using ShrinkRule = std::function<int(int64_t width, int64_t height)>;

// One lock of the process-wide turn that large decodes take, not yet
// locked: photos estimated above LARGE_DECODE_BYTES decode one at a time.
std::unique_lock<std::mutex> large_decode_turn();

// Prepares the one decode of the photo at `path`. Throws the errors of read_photo_header
// and:
//   "DecompressionBombError" the header claims more than MAX_IMAGE_PIXELS,
//                            or decoding would take more than
//                            MAX_DECODE_BYTES (both judged before any pixel
//                            is decoded);
//   "VipsError"              the loader refused the header.
// The pixels are decoded when the caller reads them; a decoder failure then
// (truncated data included, which is never padded out) is a vips::VError.
// `shrink` is honoured where the format's decoder shrinks on load (JPEG,
// WebP, a RAW's JPEG preview). A RAW comes as load_raw gives it, with its
// errors. When `turn` is given, a large decode locks it first; the caller
// keeps it locked as long as it holds the pixels. Without `turn` the
// caller must be the only one decoding (the classifier, between batches).
LoadedPhoto load_photo(const std::filesystem::path& path, const ShrinkRule& shrink,
                       std::unique_lock<std::mutex>* turn,
                       PhotoFormats formats = PhotoFormats::STANDARD);

}  // namespace tarvimo
