/*
 * The ladder picks only edge and quality; its callback in thumbnail.cc turns the edge into pixels
 * through thumb_size, on a photo already loaded with the help of load_shrink.
 */
#include "tarvimo_sync/analysis/thumb_ladder.h"

#include <algorithm>
#include <cmath>

#include "tarvimo_sync/analysis/thumbnail.h"

namespace tarvimo {
namespace {

constexpr int QUALITY_STEP = 12;
constexpr int QUALITY_FLOOR = 60;
constexpr double EDGE_FACTOR = 0.75;

}  // namespace

ThumbSize thumb_size(int64_t width, int64_t height, int edge) {
  const double scale =
      std::min(1.0, static_cast<double>(edge) / static_cast<double>(std::max(width, height)));
  if (scale >= 1.0) return {width, height};
  const auto side = [scale](int64_t length) {
    // A thin strip can round down to nothing: 10000 × 5 at edge 1280 gives 0.64 for the short
    // side, raised to 1.
    return std::max<int64_t>(1,
                             static_cast<int64_t>(std::floor(static_cast<double>(length) * scale)));
  };
  return {side(width), side(height)};
}

std::string run_thumb_ladder(const ThumbEncoder& encode) {
  int edge = THUMB_LONG_EDGE;
  int quality = THUMB_QUALITY;
  std::string jpeg;
  for (int attempt = 1; attempt <= THUMB_ATTEMPTS; ++attempt) {
    jpeg = encode(edge, quality);
    if (jpeg.size() <= MAX_THUMB_BYTES) return jpeg;
    // Tested before the step, so quality goes 82, 70, 58 at edge 1280 and stays at 58 for edges
    // 960 and 720.
    if (quality > QUALITY_FLOOR) {
      quality -= QUALITY_STEP;
    } else {
      edge = static_cast<int>(std::floor(edge * EDGE_FACTOR));
    }
  }
  // Too large even so: the service decides whether it takes it.
  return jpeg;
}

int load_shrink(int64_t width, int64_t height) {
  const int64_t long_edge = std::max(width, height);
  const int64_t short_edge = std::min(width, height);
  for (const int shrink : {8, 4, 2}) {
    // 6000 × 4000 gets 4, as 8 would need a long edge of 10240.
    if (long_edge >= int64_t{THUMB_LONG_EDGE} * shrink && short_edge >= shrink) return shrink;
  }
  return 1;
}

}  // namespace tarvimo
