#include "tarvimo_sync/classify/clip/bicubic_resize.h"

#include <algorithm>
#include <cmath>

#include "tarvimo_sync/classify/clip/vector_clones.h"

namespace tarvimo::clip {
namespace {

// Bicubic convolution (a = -0.5) over a support widened by the shrink
// factor, with weights in 22-bit fixed point and each pass rounded to 8
// bits, horizontal first: the resampling the model's published
// pre-processing does, reproduced to the pixel. Sums fit in 32 bits, as
// they do there: 255 times the positive weights, which add up to less than
// 1.3 · 2^22, stays below 2^31. libvips's own cubic reduce
// samples its kernel more coarsely and lands several levels away.
constexpr int PRECISION_BITS = 22;
constexpr int32_t HALF = int32_t{1} << (PRECISION_BITS - 1);

// The horizontal pass multiplies 16-bit pixels by 16-bit weight halves,
// which the vector units do in pairs into 32-bit sums (pmaddwd); the 22-bit
// weight is high · 2^11 + low with low in [0, 2^11), so the two sums give
// the exact 32-bit sum back.
constexpr int LOW_BITS = 11;
// Taps per column are padded to a multiple of this, so that the tap loop
// runs in whole vectors.
constexpr size_t TAP_BLOCK = 16;

double bicubic(double x) {
  constexpr double a = -0.5;
  x = std::abs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// The taps of output pixels [begin, end) when `in_size` pixels become
// `out_size`.
std::vector<Taps> make_taps(int in_size, int out_size, int begin, int end) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 2.0 * filter_scale;
  std::vector<Taps> all;
  for (int o = begin; o < end; ++o) {
    const double centre = (o + 0.5) * scale;
    // Truncation toward zero, then the clamp, exactly as the original.
    const int first = std::max(static_cast<int>(centre - support + 0.5), 0);
    const int last = std::min(static_cast<int>(centre + support + 0.5), in_size);
    std::vector<double> weights;
    double total = 0.0;
    for (int x = first; x < last; ++x) {
      weights.push_back(bicubic((x - centre + 0.5) / filter_scale));
      total += weights.back();
    }
    Taps taps{first, {}};
    for (double w : weights) {
      if (total != 0.0) w /= total;
      const double fixed = w * (1 << PRECISION_BITS);
      taps.weights.push_back(static_cast<int32_t>(w < 0 ? fixed - 0.5 : fixed + 0.5));
    }
    all.push_back(std::move(taps));
  }
  return all;
}

ColumnTaps split_taps(const std::vector<Taps>& taps) {
  ColumnTaps columns;
  columns.input_begin = taps.front().first;
  size_t longest = 0;
  int input_end = 0;
  for (const Taps& t : taps) {
    longest = std::max(longest, t.weights.size());
    input_end = std::max(input_end, t.first + static_cast<int>(t.weights.size()));
  }
  columns.input_columns = input_end - columns.input_begin;
  columns.padded = (longest + TAP_BLOCK - 1) / TAP_BLOCK * TAP_BLOCK;
  columns.high.assign(taps.size() * columns.padded, 0);
  columns.low.assign(taps.size() * columns.padded, 0);
  for (size_t x = 0; x < taps.size(); ++x) {
    columns.first.push_back(taps[x].first - columns.input_begin);
    for (size_t k = 0; k < taps[x].weights.size(); ++k) {
      const int32_t w = taps[x].weights[k];
      columns.high[x * columns.padded + k] = static_cast<int16_t>(w >> LOW_BITS);
      columns.low[x * columns.padded + k] = static_cast<int16_t>(w & ((1 << LOW_BITS) - 1));
    }
  }
  return columns;
}

uint8_t clip8(int64_t sum) {
  return static_cast<uint8_t>(std::clamp<int64_t>(sum >> PRECISION_BITS, 0, 255));
}

// The three channels of `count` RGB pixels as 16-bit planes, `stride`
// values apart.
TARVIMO_VECTOR_CLONES void deinterleave(const uint8_t* in, size_t count, int16_t* planes,
                                        size_t stride) {
  int16_t* red = planes;
  int16_t* green = planes + stride;
  int16_t* blue = planes + 2 * stride;
  for (size_t i = 0; i < count; ++i) {
    red[i] = in[i * 3];
    green[i] = in[i * 3 + 1];
    blue[i] = in[i * 3 + 2];
  }
}

// One row resampled horizontally into the kept columns, from the planes
// deinterleave gave; the three channels share the weights' loads.
TARVIMO_VECTOR_CLONES void resample_row(const int16_t* planes, size_t stride,
                                        const ColumnTaps& columns, uint8_t* out) {
  const size_t count = columns.first.size();
  for (size_t x = 0; x < count; ++x) {
    const int16_t* high = columns.high.data() + x * columns.padded;
    const int16_t* low = columns.low.data() + x * columns.padded;
    const int16_t* red = planes + columns.first[x];
    const int16_t* green = red + stride;
    const int16_t* blue = green + stride;
    int32_t red_high = 0, red_low = 0, green_high = 0, green_low = 0, blue_high = 0, blue_low = 0;
    for (size_t k = 0; k < columns.padded; ++k) {
      red_high += red[k] * high[k];
      red_low += red[k] * low[k];
      green_high += green[k] * high[k];
      green_low += green[k] * low[k];
      blue_high += blue[k] * high[k];
      blue_low += blue[k] * low[k];
    }
    out[x * 3] = clip8((static_cast<int64_t>(red_high) << LOW_BITS) + red_low + HALF);
    out[x * 3 + 1] = clip8((static_cast<int64_t>(green_high) << LOW_BITS) + green_low + HALF);
    out[x * 3 + 2] = clip8((static_cast<int64_t>(blue_high) << LOW_BITS) + blue_low + HALF);
  }
}

// One output row of the vertical pass: the rows of `src` (`width` values
// each) weighted by `taps`, summed a row at a time so that the loop runs
// along the row.
TARVIMO_VECTOR_CLONES void resample_column(const uint8_t* src, size_t width, const Taps& taps,
                                           int32_t* sums, uint8_t* out) {
  std::fill(sums, sums + width, HALF);
  for (size_t k = 0; k < taps.weights.size(); ++k) {
    const int32_t weight = taps.weights[k];
    const uint8_t* row = src + k * width;
    for (size_t i = 0; i < width; ++i) sums[i] += row[i] * weight;
  }
  for (size_t i = 0; i < width; ++i) out[i] = clip8(sums[i]);
}

}  // namespace

CropResize::CropResize(int width, int height, int new_width, int new_height, const CropBox& box)
    : box_(box),
      horizontal_(new_width != width),
      vertical_(new_height != height),
      row_begin_(box.top),
      row_end_(box.top + box.height) {
  if (horizontal_)
    columns_ = split_taps(make_taps(width, new_width, box.left, box.left + box.width));
  if (vertical_) {
    rows_ = make_taps(height, new_height, box.top, box.top + box.height);
    row_begin_ = rows_.front().first;
    row_end_ = rows_.back().first + static_cast<int>(rows_.back().weights.size());
  }
  band_.resize(static_cast<size_t>(row_end_ - row_begin_) * static_cast<size_t>(box.width) * 3);
}

void CropResize::horizontal(const uint8_t* rows, size_t stride, int first, int count) {
  const int begin = std::max(first, row_begin_);
  const int end = std::min(first + count, row_end_);
  if (begin >= end) return;
  const size_t band_width = static_cast<size_t>(box_.width) * 3;
  const auto row = [&](int y) { return rows + static_cast<size_t>(y - first) * stride; };
  const auto band_row = [&](int y) {
    return band_.data() + static_cast<size_t>(y - row_begin_) * band_width;
  };
  if (!horizontal_) {
    for (int y = begin; y < end; ++y)
      std::copy_n(row(y) + static_cast<size_t>(box_.left) * 3, band_width, band_row(y));
    return;
  }
  // The last taps read up to a block past the input they reach, where the
  // planes hold zeros.
  const size_t plane_stride = static_cast<size_t>(columns_.input_columns) + columns_.padded;
  std::vector<int16_t> planes(3 * plane_stride, 0);
  for (int y = begin; y < end; ++y) {
    deinterleave(row(y) + static_cast<size_t>(columns_.input_begin) * 3,
                 static_cast<size_t>(columns_.input_columns), planes.data(), plane_stride);
    resample_row(planes.data(), plane_stride, columns_, band_row(y));
  }
}

std::vector<uint8_t> CropResize::vertical() const {
  if (!vertical_) return band_;
  const size_t band_width = static_cast<size_t>(box_.width) * 3;
  std::vector<uint8_t> cropped(static_cast<size_t>(box_.height) * band_width);
  std::vector<int32_t> sums(band_width);
  for (size_t y = 0; y < rows_.size(); ++y) {
    const Taps& taps = rows_[y];
    const uint8_t* src = band_.data() + static_cast<size_t>(taps.first - row_begin_) * band_width;
    resample_column(src, band_width, taps, sums.data(), cropped.data() + y * band_width);
  }
  return cropped;
}

}  // namespace tarvimo::clip
