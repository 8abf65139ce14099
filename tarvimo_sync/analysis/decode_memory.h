// How much memory decoding one photo for its thumbnail takes, judged from
// its header before any pixel is decoded: the decoder's own working memory
// plus the decoded copy that every thumbnail attempt resamples from. Pure
// functions; thread-safe.
#pragma once

#include <cstdint>

#include "tarvimo_sync/analysis/photo_header.h"

namespace tarvimo {

// A photo estimated above this fails with "DecompressionBombError".
inline constexpr uint64_t MAX_DECODE_BYTES = uint64_t{768} << 20;
// Photos estimated above this decode one at a time across the process, so
// that four upload threads stay under 1 GiB together.
inline constexpr uint64_t LARGE_DECODE_BYTES = uint64_t{128} << 20;

// The estimate for a photo of `width` × `height` (as its loader's header
// says) decoded with `shrink` (1, 2, 4 or 8) into 8-bit RGB.
//   - What libvips streams costs a few rows: baseline JPEG, non-interlaced
//     PNG, TIFF.
//   - A progressive JPEG keeps the coefficients of the whole image, at full
//     size whatever the shrink: 2 bytes each, chroma as subsampled.
//   - An interlaced PNG is decoded whole at its own sample size; WebP and
//     BMP (ImageMagick's pixel cache, 8 bytes a pixel, then libvips's copy)
//     likewise.
//   - HEIF and JPEG XL are decoded whole, in the codec's own planes and
//     then as RGBA.
uint64_t decode_memory(const PhotoHeader& header, int64_t width, int64_t height, int shrink);

}  // namespace tarvimo
