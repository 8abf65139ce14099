// The arithmetic of thumbnails, apart from any image library: the size of an
// attempt, the steps from one attempt to the next, and how far a decoder may
// shrink a photo while loading it. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarvimo {

inline constexpr int THUMB_ATTEMPTS = 5;

struct ThumbSize {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const ThumbSize&) const = default;
};

// The size of an attempt with long edge `edge` for an upright photo of
// `width` × `height`: never enlarged, the short side never below 1 pixel.
ThumbSize thumb_size(int64_t width, int64_t height, int edge);

// Encodes one attempt: the JPEG of the photo at long edge `edge` and quality
// `quality`.
using ThumbEncoder = std::function<std::string(int edge, int quality)>;

// Tries (1280, 82), then lower qualities, then shorter edges until a JPEG
// fits into MAX_THUMB_BYTES; returns the first that fits, or the fifth
// attempt's JPEG when none does. Exceptions from `encode` pass through.
std::string run_thumb_ladder(const ThumbEncoder& encode);

// The largest decoder shrink (1, 2, 4 or 8) for a photo of `width` ×
// `height` that keeps the long edge at least THUMB_LONG_EDGE, so every
// attempt still resamples from more pixels than it keeps, and the short edge
// at least one pixel: libvips 8.14 aborts the process on a JPEG that would
// shrink to nothing.
int load_shrink(int64_t width, int64_t height);

}  // namespace tarvimo
