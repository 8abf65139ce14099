// The arithmetic of the transformer layers on row-major float32 matrices:
// matrix products on packed weights or through OpenBLAS, and plain loops, written so that the
// compiler vectorises them, for the rest, each spread over the model's
// compute threads. Stateless; thread-safe as far as the compute threads
// are (one caller at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvimo_sync/classify/clip/compute_threads.h"
#include "tarvimo_sync/classify/clip/fast_math.h"
#include "tarvimo_sync/classify/clip/packed_matrix.h"

namespace tarvimo::clip {

// A row-major matrix of float32.
struct Matrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<float> data;

  Matrix() = default;
  Matrix(size_t rows, size_t cols) : rows(rows), cols(cols), data(rows * cols) {}
  float* row(size_t r) { return data.data() + r * cols; }
  const float* row(size_t r) const { return data.data() + r * cols; }
};

// A fully connected layer: its weights as stored by PyTorch (out × in), or
// packed for the products, when `packed` is set; bias may be null.
struct Linear {
  const float* weight = nullptr;
  const float* bias = nullptr;
  size_t in = 0;
  size_t out = 0;
  const PackedMatrix* packed = nullptr;
};

struct Norm {
  const float* weight = nullptr;
  const float* bias = nullptr;
};

// What follows the bias add of a product, in the same pass over its output.
enum class Activation { NONE, QUICK_GELU };

// out = x · weightᵀ + bias, then `activation` (x · sigmoid(1.702 x));
// out is resized to x.rows × layer.out. The output columns are shared out
// among `threads`.
void linear(const Matrix& x, const Linear& layer, Matrix& out, const ComputeThreads& threads,
            Activation activation = Activation::NONE);

// A product's output and its layer; `residual` when the product adds onto
// what out holds (the residual stream) rather than replacing it.
struct Output {
  Matrix* out = nullptr;
  const Linear* layer = nullptr;
  bool residual = false;
};

// For each of `outputs`, out = x · weightᵀ + bias (out += for a residual),
// then `activation`, out readied by layer_norm_then(): a layer through
// OpenBLAS finds its bias already in out, a packed one adds it in its
// kernel. The slices of all the products are shared out together, in one
// hand-over.
void accumulate(const Matrix& x, const std::vector<Output>& outputs, const ComputeThreads& threads,
                Activation activation = Activation::NONE);

// Each row of x normalised to zero mean and unit variance, then scaled and
// shifted; out is resized like x (out may be x itself). Rows are shared out
// among `threads`.
void layer_norm(const Matrix& x, const Norm& norm, float eps, Matrix& out,
                const ComputeThreads& threads);

// layer_norm() of x into out (not x itself) that, in the same hand-over,
// readies the products that follow: each of `starts` is resized to x.rows
// rows of its layer's width, and for a layer through OpenBLAS every row is
// set to its bias (which must not be null) and the bias of `residual` (may
// be null), the product that will add onto x, is added to each row of x
// once it is normalised. One pass over the rows instead of one per output,
// while each row is in the cache.
void layer_norm_then(Matrix& x, const Norm& norm, float eps, Matrix& out,
                     const std::vector<Output>& starts, const Linear* residual,
                     const ComputeThreads& threads);

// Multi-head scaled dot-product attention over `batch` sequences of `seq`
// rows each. q, k, v and out are (batch·seq) × (heads·head_dim). With
// `causal`, a row sees only rows up to itself; `key_mask` (batch × seq, may
// be null) hides the keys whose entry is 0. Each sequence's head is one
// share of the work.
void attention(const Matrix& q, const Matrix& k, const Matrix& v, size_t batch, size_t seq,
               size_t heads, bool causal, const uint8_t* key_mask, Matrix& out,
               const ComputeThreads& threads);

}  // namespace tarvimo::clip
