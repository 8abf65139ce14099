// The vector resampling against the plain per-tap loop it replaces, byte
// for byte: odd sizes, clamped taps at the edges, weights that push sums
// past 0 and 255, enlarging, one direction left alone, and the rows given
// in strips of any height.
#include "tarvimo_sync/classify/clip/bicubic_resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvimo::clip {
namespace {

// The published pre-processing's resampling written plainly: 22-bit
// weights, interleaved channels, one tap at a time, horizontal pass first,
// each pass rounded to 8 bits, over the whole image, then cropped.
std::vector<std::vector<int32_t>> plain_weights(int in_size, int out_size,
                                                std::vector<int>& first) {
  // Input pixels per output pixel. When shrinking, the filter widens with it: 397 to 50 gives 7.94
  // and a support of 15.88, about 32 taps. When enlarging, filter_scale stays at 1 and the support
  // at 2, about four taps.
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 2.0 * filter_scale;
  // The weight is 1 at distance 0, 0 at 1 and 2, and negative between them, for example -0.0625 at
  // 1.5. Those negative weights are what push sums outside the 8-bit range.
  const auto cubic = [](double x) {
    x = std::abs(x);
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
  };
  std::vector<std::vector<int32_t>> all;
  for (int o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * scale;
    // The window is cut off at the image border. For 301 to 47, the first output pixel has its
    // centre near 3.2 and support near 12.8, so it would start at -9 but starts at 0 and ends
    // before 16.
    const int lo = std::max(static_cast<int>(centre - support + 0.5), 0);
    const int hi = std::min(static_cast<int>(centre + support + 0.5), in_size);
    std::vector<double> w;
    double total = 0.0;
    for (int x = lo; x < hi; ++x) total += w.emplace_back(cubic((x - centre + 0.5) / filter_scale));
    std::vector<int32_t> fixed;
    for (double v : w) {
      // Dividing by the total makes the weights add up to 1 even where the border cut taps away;
      // otherwise edge pixels would change brightness. A zero total is left undivided.
      v = total != 0.0 ? v / total : v;
      fixed.push_back(static_cast<int32_t>(std::lround(v * (1 << 22))));
    }
    first.push_back(lo);
    all.push_back(fixed);
  }
  return all;
}

// Drops the 22 fraction bits and clamps, so a slightly negative sum becomes 0 and an overshoot 255
// instead of wrapping round.
uint8_t to8(int64_t sum) { return static_cast<uint8_t>(std::clamp<int64_t>(sum >> 22, 0, 255)); }

std::vector<uint8_t> plain_resize_and_crop(const std::vector<uint8_t>& in, int width, int height,
                                           int new_width, int new_height, const CropBox& box) {
  std::vector<uint8_t> wide = in;
  // An unchanged width needs no pass: at scale 1 the taps sit at whole distances and weigh 1 or 0,
  // so the bytes would come out the same.
  if (new_width != width) {
    std::vector<int> first;
    const auto taps = plain_weights(width, new_width, first);
    wide.assign(static_cast<size_t>(new_width) * height * 3, 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < new_width; ++x) {
        for (int c = 0; c < 3; ++c) {
          // Starts at half a unit so that the shift in to8 rounds to nearest: 100.5 becomes 101. A
          // full-white sum is about 255 * 2^22, roughly half the int32_t range, which leaves room
          // for overshoot.
          int32_t sum = 1 << 21;
          for (size_t k = 0; k < taps[x].size(); ++k)
            sum += in[(static_cast<size_t>(y) * width + first[x] + k) * 3 + c] * taps[x][k];
          wide[(static_cast<size_t>(y) * new_width + x) * 3 + c] = to8(sum);
        }
      }
    }
  }
  // The second pass reads bytes the first has already rounded and clamped, so swapping the passes
  // could change the result.
  std::vector<uint8_t> tall = wide;
  if (new_height != height) {
    std::vector<int> first;
    const auto taps = plain_weights(height, new_height, first);
    tall.assign(static_cast<size_t>(new_width) * new_height * 3, 0);
    for (int y = 0; y < new_height; ++y) {
      for (int i = 0; i < new_width * 3; ++i) {
        int32_t sum = 1 << 21;
        for (size_t k = 0; k < taps[y].size(); ++k)
          sum += wide[(first[y] + k) * new_width * 3 + i] * taps[y][k];
        tall[static_cast<size_t>(y) * new_width * 3 + i] = to8(sum);
      }
    }
  }
  std::vector<uint8_t> crop;
  // The box is in coordinates of the resized image and must lie inside it, as nothing here checks
  // it.
  for (int y = box.top; y < box.top + box.height; ++y) {
    const auto row = tall.begin() + (static_cast<size_t>(y) * new_width + box.left) * 3;
    crop.insert(crop.end(), row, row + box.width * 3);
  }
  return crop;
}

enum class Paint { NOISE, STRIPES, SATURATED };

// Noise covers every value; one-pixel stripes of 0 and 255 drive the
// negative lobes hardest, so sums fall below 0 and rise past 255.
std::vector<uint8_t> paint(int width, int height, Paint kind) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  // A fixed seed gives the same pixels on every run. It must not be 0, because the shifts and XORs
  // below would then stay at 0 forever.
  uint32_t state = 2463534242u;
  for (size_t i = 0; i < pixels.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const size_t x = i / 3 % width;
    const size_t y = i / 3 / width;
    switch (kind) {
      case Paint::NOISE:
        pixels[i] = static_cast<uint8_t>(state);
        break;
      case Paint::STRIPES:
        pixels[i] = (x + y) % 2 == 0 ? 255 : 0;
        break;
      case Paint::SATURATED:
        // Blocks three pixels wide and two high, in which red and blue stay at 255 while green
        // switches between 0 and 255. Flat channels test the upper limit, green the overshoot at
        // block edges.
        pixels[i] = (x / 3 + y / 2) % 2 == 0 ? 255 : (i % 3 == 1 ? 0 : 255);
        break;
    }
  }
  return pixels;
}

struct Case {
  std::string name;
  int width, height, new_width, new_height;
  CropBox box;
  Paint paint;
};

TEST(BicubicResize, GivesThePlainLoopsBytesWhateverTheStrips) {
  const std::vector<Case> cases = {
      {"downscale, odd sizes", 397, 251, 50, 32, {9, 0, 32, 32}, Paint::NOISE},
      {"tall, odd sizes", 251, 397, 32, 50, {0, 9, 32, 32}, Paint::NOISE},
      {"edge taps on every side", 301, 203, 47, 31, {0, 0, 47, 31}, Paint::STRIPES},
      {"large shrink factor", 1500, 1000, 48, 32, {8, 0, 32, 32}, Paint::STRIPES},
      {"sums past the 8-bit range", 233, 157, 47, 32, {7, 0, 32, 32}, Paint::SATURATED},
      {"enlarged", 21, 27, 32, 41, {0, 4, 32, 32}, Paint::STRIPES},
      {"width kept", 32, 121, 32, 40, {0, 4, 32, 32}, Paint::NOISE},
      {"height kept", 121, 32, 40, 32, {4, 0, 32, 32}, Paint::NOISE},
      {"one column", 5, 3, 1, 2, {0, 0, 1, 2}, Paint::NOISE},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> pixels = paint(c.width, c.height, c.paint);
    const std::vector<uint8_t> want =
        plain_resize_and_crop(pixels, c.width, c.height, c.new_width, c.new_height, c.box);
    // The tallest case has 1000 rows, so the last value hands over any image in one strip, and 1
    // hands it over row by row.
    for (int strip : {1, 5, 16, 1000}) {
      CropResize resize(c.width, c.height, c.new_width, c.new_height, c.box);
      // Strips in reverse order, rows outside the needed ones included:
      // no strip depends on another having run.
      const size_t stride = static_cast<size_t>(c.width) * 3;
      // Starts at the last strip boundary, where the strip may be short: 251 rows in strips of 16
      // begin at row 240 with 11 rows, then go to 224 and down to 0.
      for (int y = (c.height - 1) / strip * strip; y >= 0; y -= strip) {
        resize.horizontal(pixels.data() + y * stride, stride, y, std::min(strip, c.height - y));
      }
      // Called after all the strips are in, since it builds the crop from the rows they produced.
      const std::vector<uint8_t> got = resize.vertical();
      ASSERT_EQ(got.size(), want.size()) << c.name;
      const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
      // The message dereferences both iterators, which is valid because it is evaluated only on
      // failure, when a mismatch was found before the end.
      EXPECT_TRUE(diff.first == got.end())
          << c.name << ", strips of " << strip << " rows: byte " << (diff.first - got.begin())
          << " is " << int{*diff.first} << ", not " << int{*diff.second};
    }
  }
}

}  // namespace
}  // namespace tarvimo::clip
