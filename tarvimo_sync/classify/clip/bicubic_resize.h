// The bicubic resize of the model's published pre-processing, reproduced to
// the byte on 8-bit RGB: only the pixels of a crop box of the resized image
// are computed. The horizontal pass may be shared out by bands of input
// rows: horizontal() on different bands of one CropResize may run at the
// same time; construction and vertical() may not overlap them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvimo::clip {

struct CropBox {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The weights of one output pixel.
struct Taps {
  int first = 0;  // first input pixel
  std::vector<int32_t> weights;
};

// The horizontal taps of the kept output columns, laid out for the vector
// loop: each 22-bit weight split into two halves that fit 16 bits.
struct ColumnTaps {
  int input_begin = 0;        // the first input column any tap reaches
  int input_columns = 0;      // how many input columns the taps reach
  size_t padded = 0;          // taps per column, zero weights added
  std::vector<int> first;     // per column, relative to input_begin
  std::vector<int16_t> high;  // weight >> 11, padded per column
  std::vector<int16_t> low;   // weight & 2047, padded per column
};

class CropResize {
 public:
  // `pixels` (`width` × `height` RGB bytes, rows without padding) resized to
  // `new_width` × `new_height`, of which `box` is kept. `pixels` must
  // outlive the horizontal passes; `box` must lie inside the new size.
  CropResize(const uint8_t* pixels, int width, int height, int new_width, int new_height,
             const CropBox& box);

  // Band `band` of `bands` (of about equal height) of the input rows the
  // kept pixels draw on, resampled horizontally.
  void horizontal(size_t band, size_t bands);

  // Once every band has been resampled: the box.height × box.width RGB
  // bytes of the crop, rows top to bottom.
  std::vector<uint8_t> vertical() const;

 private:
  const uint8_t* pixels_;
  int width_;
  CropBox box_;
  bool horizontal_;
  bool vertical_;
  int row_begin_ = 0;  // the input rows the kept output rows draw on
  int row_end_ = 0;
  std::vector<Taps> rows_;
  ColumnTaps columns_;
  std::vector<uint8_t> band_;  // horizontally resampled rows, box.width wide
};

}  // namespace tarvimo::clip
