#include "tarvimo_sync/classify/clip/kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvimo_sync/classify/clip/blas.h"
#include "tarvimo_sync/classify/clip/vector_clones.h"

namespace tarvimo::clip {
namespace {

// Below this many values per share, the hand-over costs more than the work.
constexpr size_t MIN_ROW_VALUES = 8192;

struct Slice {
  size_t begin = 0;
  size_t end = 0;
};

// Rows [begin, end) of `rows` in share `index` of `count`.
Slice row_share(size_t index, size_t count, size_t rows) {
  return {rows * index / count, rows * (index + 1) / count};
}

size_t row_share_count(size_t rows, size_t cols, const ComputeThreads& threads) {
  const size_t by_size = std::max<size_t>(1, rows * cols / MIN_ROW_VALUES);
  return std::min({rows, threads.count(), by_size});
}

TARVIMO_VECTOR_CLONES void add_row(float* row, const float* bias, size_t width) {
  for (size_t c = 0; c < width; ++c) row[c] += bias[c];
}

TARVIMO_VECTOR_CLONES void quick_gelu_row(float* row, size_t width) {
  for (size_t c = 0; c < width; ++c) row[c] = quick_gelu(row[c]);
}

// Output columns are shared out in slices of a multiple of this width: a
// packed layer's panels, or for OpenBLAS a width that fills its vector
// kernels. One slice per thread: the helpers, spinning between hand-overs,
// start together, and OpenBLAS packs the whole input again for each slice
// (two per thread measured slower).
constexpr size_t BLAS_SLICE_ALIGN = 32;

size_t slice_align(const Linear& layer) {
  return layer.packed != nullptr ? PackedMatrix::PANEL : BLAS_SLICE_ALIGN;
}

// Columns [begin, end) of out = x · weightᵀ + `bias` (may be null), plus
// out with `accumulate`, then `activation` on those columns while they are
// in the cache.
void product_slice(const Matrix& x, const Linear& layer, const float* bias, bool accumulate,
                   Matrix& out, Slice cols, Activation activation) {
  const size_t width = cols.end - cols.begin;
  if (layer.packed != nullptr) {
    // The kernel adds the bias and applies the activation tile by tile,
    // in its registers: a pass over the slice afterwards would read it
    // back from memory.
    const size_t panel = PackedMatrix::PANEL;
    const PackedMatrix::Epilogue epilogue{bias, accumulate, activation == Activation::QUICK_GELU};
    layer.packed->multiply(x.data.data(), x.rows, x.cols, out.data.data(), out.cols,
                           cols.begin / panel, (cols.end + panel - 1) / panel, epilogue);
    return;
  }
  sgemm(/*transpose_b=*/true, static_cast<int>(x.rows), static_cast<int>(width),
        static_cast<int>(layer.in), 1.0f, x.data.data(), static_cast<int>(x.cols),
        layer.weight + cols.begin * layer.in, static_cast<int>(layer.in), accumulate ? 1.0f : 0.0f,
        out.data.data() + cols.begin, static_cast<int>(out.cols));
  if (bias == nullptr && activation == Activation::NONE) return;
  for (size_t r = 0; r < out.rows; ++r) {
    float* row = out.row(r) + cols.begin;
    if (bias != nullptr) add_row(row, bias + cols.begin, width);
    if (activation == Activation::QUICK_GELU) quick_gelu_row(row, width);
  }
}

size_t slice_count(const Linear& layer, const ComputeThreads& threads) {
  const size_t align = slice_align(layer);
  const size_t blocks = (layer.out + align - 1) / align;
  return std::min(blocks, threads.count());
}

// Slice `index` of `count` of the layer's output columns.
Slice column_slice(const Linear& layer, size_t index, size_t count) {
  const size_t align = slice_align(layer);
  const size_t blocks = (layer.out + align - 1) / align;
  return {blocks * index / count * align,
          std::min(layer.out, blocks * (index + 1) / count * align)};
}

void resize_for(const Matrix& x, const Linear& layer, Matrix& out) {
  out.rows = x.rows;
  out.cols = layer.out;
  out.data.resize(out.rows * out.cols);
}

// Float sums are not reordered by the compiler, so a plain running sum
// stays one add at a time; LANES running sums side by side, added up at
// the end, become vector adds.
constexpr size_t LANES = 16;

TARVIMO_VECTOR_CLONES float sum_of(const float* in, size_t n) {
  float lanes[LANES] = {};
  size_t c = 0;
  for (; c + LANES <= n; c += LANES) {
    for (size_t l = 0; l < LANES; ++l) lanes[l] += in[c + l];
  }
  float sum = 0.0f;
  for (; c < n; ++c) sum += in[c];
  for (float lane : lanes) sum += lane;
  return sum;
}

TARVIMO_VECTOR_CLONES float squares_about(const float* in, size_t n, float mean) {
  float lanes[LANES] = {};
  size_t c = 0;
  for (; c + LANES <= n; c += LANES) {
    for (size_t l = 0; l < LANES; ++l) lanes[l] += (in[c + l] - mean) * (in[c + l] - mean);
  }
  float sum = 0.0f;
  for (; c < n; ++c) sum += (in[c] - mean) * (in[c] - mean);
  for (float lane : lanes) sum += lane;
  return sum;
}

TARVIMO_VECTOR_CLONES float max_of(const float* in, size_t n) {
  float lanes[LANES];
  std::fill_n(lanes, LANES, -std::numeric_limits<float>::infinity());
  size_t c = 0;
  for (; c + LANES <= n; c += LANES) {
    for (size_t l = 0; l < LANES; ++l) lanes[l] = in[c + l] > lanes[l] ? in[c + l] : lanes[l];
  }
  float max = -std::numeric_limits<float>::infinity();
  for (; c < n; ++c) max = std::max(max, in[c]);
  for (float lane : lanes) max = std::max(max, lane);
  return max;
}

TARVIMO_VECTOR_CLONES void normalise_row(const float* in, float* out, size_t n, const Norm& norm,
                                         float eps) {
  const float mean = sum_of(in, n) / static_cast<float>(n);
  const float inv = 1.0f / std::sqrt(squares_about(in, n, mean) / static_cast<float>(n) + eps);
  for (size_t c = 0; c < n; ++c) out[c] = (in[c] - mean) * inv * norm.weight[c] + norm.bias[c];
}

// Softmax of one attention row in place; entries from `visible` on are
// hidden (the causal limit), as are those where `key_mask` holds 0.
TARVIMO_VECTOR_CLONES void softmax_row(float* row, size_t seq, size_t visible,
                                       const uint8_t* key_mask) {
  constexpr float HIDDEN = -std::numeric_limits<float>::infinity();
  for (size_t j = visible; j < seq; ++j) row[j] = HIDDEN;
  if (key_mask != nullptr) {
    for (size_t j = 0; j < visible; ++j) {
      if (key_mask[j] == 0) row[j] = HIDDEN;
    }
  }
  const float max = max_of(row, seq);
  // A row with every key hidden attends to nothing rather than to NaN.
  if (max == HIDDEN) {
    std::fill(row, row + seq, 0.0f);
    return;
  }
  for (size_t j = 0; j < seq; ++j) row[j] = row[j] == HIDDEN ? 0.0f : fast_exp(row[j] - max);
  const float scale = 1.0f / sum_of(row, seq);
  for (size_t j = 0; j < seq; ++j) row[j] *= scale;
}

}  // namespace

void linear(const Matrix& x, const Linear& layer, Matrix& out, const ComputeThreads& threads,
            Activation activation) {
  resize_for(x, layer, out);
  const size_t count = slice_count(layer, threads);
  threads.for_each(count, [&](size_t i) {
    product_slice(x, layer, layer.bias, false, out, column_slice(layer, i, count), activation);
  });
}

void accumulate(const Matrix& x, const std::vector<Output>& outputs, const ComputeThreads& threads,
                Activation activation) {
  // The slices of every output are numbered one after the other.
  std::vector<size_t> first_slice{0};
  for (const Output& output : outputs)
    first_slice.push_back(first_slice.back() + slice_count(*output.layer, threads));
  threads.for_each(first_slice.back(), [&](size_t task) {
    const auto after = std::upper_bound(first_slice.begin(), first_slice.end(), task);
    const auto o = static_cast<size_t>(after - first_slice.begin()) - 1;
    const Linear& layer = *outputs[o].layer;
    const Slice cols =
        column_slice(layer, task - first_slice[o], first_slice[o + 1] - first_slice[o]);
    // A packed layer adds its bias itself; OpenBLAS finds it in out.
    if (layer.packed != nullptr) {
      product_slice(x, layer, layer.bias, outputs[o].residual, *outputs[o].out, cols, activation);
    } else {
      product_slice(x, layer, nullptr, true, *outputs[o].out, cols, activation);
    }
  });
}

void layer_norm_then(Matrix& x, const Norm& norm, float eps, Matrix& out,
                     const std::vector<Output>& starts, const Linear* residual,
                     const ComputeThreads& threads) {
  const float* residual_bias =
      residual != nullptr && residual->packed == nullptr ? residual->bias : nullptr;
  out.rows = x.rows;
  out.cols = x.cols;
  out.data.resize(x.data.size());
  for (const Output& start : starts) resize_for(x, *start.layer, *start.out);
  const size_t count = row_share_count(x.rows, x.cols, threads);
  threads.for_each(count, [&](size_t i) {
    const Slice rows = row_share(i, count, x.rows);
    for (size_t r = rows.begin; r < rows.end; ++r) {
      normalise_row(x.row(r), out.row(r), x.cols, norm, eps);
      if (residual_bias != nullptr) add_row(x.row(r), residual_bias, x.cols);
      for (const Output& start : starts) {
        if (start.layer->packed == nullptr)
          std::copy_n(start.layer->bias, start.out->cols, start.out->row(r));
      }
    }
  });
}

void layer_norm(const Matrix& x, const Norm& norm, float eps, Matrix& out,
                const ComputeThreads& threads) {
  if (&out != &x) {
    out.rows = x.rows;
    out.cols = x.cols;
    out.data.resize(x.data.size());
  }
  const size_t count = row_share_count(x.rows, x.cols, threads);
  threads.for_each(count, [&](size_t i) {
    const Slice rows = row_share(i, count, x.rows);
    for (size_t r = rows.begin; r < rows.end; ++r)
      normalise_row(x.row(r), out.row(r), x.cols, norm, eps);
  });
}

void attention(const Matrix& q, const Matrix& k, const Matrix& v, size_t batch, size_t seq,
               size_t heads, bool causal, const uint8_t* key_mask, Matrix& out,
               const ComputeThreads& threads) {
  const size_t width = q.cols;
  const size_t head_dim = width / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  out.rows = q.rows;
  out.cols = width;
  out.data.resize(q.data.size());
  const int s = static_cast<int>(seq);
  const int d = static_cast<int>(head_dim);
  const int ld = static_cast<int>(width);
  threads.for_each(batch * heads, [&](size_t task) {
    const size_t b = task / heads;
    const size_t h = task % heads;
    const uint8_t* mask = key_mask == nullptr ? nullptr : key_mask + b * seq;
    // Each thread keeps its scores between tasks: the size is the same for
    // every head of a call.
    thread_local std::vector<float> scores;
    scores.resize(seq * seq);
    const size_t offset = b * seq * width + h * head_dim;
    sgemm(/*transpose_b=*/true, s, s, d, scale, q.data.data() + offset, ld, k.data.data() + offset,
          ld, 0.0f, scores.data(), s);
    for (size_t i = 0; i < seq; ++i)
      softmax_row(scores.data() + i * seq, seq, causal ? i + 1 : seq, mask);
    sgemm(/*transpose_b=*/false, s, d, s, 1.0f, scores.data(), s, v.data.data() + offset, ld, 0.0f,
          out.data.data() + offset, ld);
  });
}

}  // namespace tarvimo::clip
