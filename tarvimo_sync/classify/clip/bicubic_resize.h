// The bicubic resize of the model's published pre-processing, reproduced to
// the byte on 8-bit RGB: only the pixels of a crop box of the resized image
// are computed. The input comes in rows, in any order and from any number
// of threads (a strip at a time as it is decoded, or in bands); vertical()
// may not overlap horizontal().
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
  // `width` × `height` RGB pixels resized to `new_width` × `new_height`, of
  // which `box` is kept; `box` must lie inside the new size.
  CropResize(int width, int height, int new_width, int new_height, const CropBox& box);

  // The input rows the kept pixels draw on: [row_begin(), row_end()).
  int row_begin() const { return row_begin_; }
  int row_end() const { return row_end_; }

  // Input rows [first, first + count), of which `rows` points at the first
  // (RGB bytes, rows `stride` bytes apart), resampled horizontally; rows
  // outside [row_begin(), row_end()) are passed over. Calls with rows that
  // do not overlap may run at the same time.
  void horizontal(const uint8_t* rows, size_t stride, int first, int count);

  // Once every input row from row_begin() to row_end() has been given: the
  // box.height × box.width RGB bytes of the crop, rows top to bottom.
  std::vector<uint8_t> vertical() const;

 private:
  CropBox box_;
  bool horizontal_;
  bool vertical_;
  int row_begin_ = 0;
  int row_end_ = 0;
  std::vector<Taps> rows_;
  ColumnTaps columns_;
  std::vector<uint8_t> band_;  // horizontally resampled rows, box.width wide
};

}  // namespace tarvimo::clip
