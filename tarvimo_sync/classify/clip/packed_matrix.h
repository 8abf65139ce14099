// A layer's weights laid out once, at load, in the order a matrix-product
// kernel reads them, and the products against them. OpenBLAS has no way to
// keep a packed operand between calls: it packs the weights again on every
// product, which at the model's batch sizes costs a tenth of the product's
// time, the weights being read from memory afresh each batch. Here they
// are stored in panels of PANEL output columns, each panel's rows one after
// the other, so that a product streams them once, in order, and reads the
// left-hand side in place. Kernels for AVX-512 and for AVX2 with FMA stand
// beside a plain one; the fastest the processor runs is chosen once.
// Immutable after construction; thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tarvimo::clip {

class PackedMatrix {
 public:
  // Output columns per panel: three vectors of 16 floats.
  static constexpr size_t PANEL = 48;

  enum class Kernel { AVX512, AVX2, PLAIN };
  // The kernels this processor runs, fastest first.
  static std::vector<Kernel> kernels();

  // `weight` is out × in, row-major, as PyTorch stores a linear layer.
  PackedMatrix(const float* weight, size_t out, size_t in);

  size_t panels() const { return (out_ + PANEL - 1) / PANEL; }

  // What a product does with its sums besides storing them.
  struct Epilogue {
    const float* bias = nullptr;  // out values added to every row; may be null
    bool accumulate = false;      // added onto what the output holds
    bool quick_gelu = false;      // then x · sigmoid(1.702 x), in the registers
  };

  // c = x · weightᵀ, with `epilogue`, for the output columns of panels
  // [panel_begin, panel_end) only: x is rows × in (row stride ldx), c is
  // rows × out (row stride ldc). Runs on the caller's thread with the
  // fastest kernel, or with `kernel`, which must be one of kernels().
  void multiply(const float* x, size_t rows, size_t ldx, float* c, size_t ldc, size_t panel_begin,
                size_t panel_end, const Epilogue& epilogue) const;
  void multiply(const float* x, size_t rows, size_t ldx, float* c, size_t ldc, size_t panel_begin,
                size_t panel_end, const Epilogue& epilogue, Kernel kernel) const;

 private:
  size_t out_;
  size_t in_;
  std::unique_ptr<float[]> storage_;
  float* panels_;  // inside storage_, on a cache-line boundary
};

}  // namespace tarvimo::clip
