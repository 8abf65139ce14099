/*
 * Computes the transformer's layer operations, leaving matrix products to cblas_sgemm and doing
 * the rest in loops over rows or elements. linear and linear_add share one product routine and
 * differ in whether the result replaces or joins what the output holds. attention works head by
 * head: a product gives the scores, softmax_row turns each score row into weights, and a second
 * product mixes the values. Callers vouch for matching shapes, as nothing here checks them.
 */
#include "tarvimo_sync/classify/clip/kernels.h"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tarvimo::clip {
namespace {

void add_bias(Matrix& out, const float* bias) {
  if (bias == nullptr) return;
  for (size_t r = 0; r < out.rows; ++r) {
    float* row = out.row(r);
    for (size_t c = 0; c < out.cols; ++c) row[c] += bias[c];
  }
}

// Does not size `out`, which must already be x.rows × layer.out. With beta 0 its old content is
// ignored, with beta 1 the product is added to it.
void gemm_nt(const Matrix& x, const Linear& layer, float beta, Matrix& out) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(x.rows),
              static_cast<int>(layer.out), static_cast<int>(layer.in), 1.0f, x.data.data(),
              static_cast<int>(x.cols), layer.weight, static_cast<int>(layer.in), beta,
              out.data.data(), static_cast<int>(out.cols));
}

// Softmax of one attention row in place; entries from `visible` on are
// hidden (the causal limit), as are those where `key_mask` holds 0.
void softmax_row(float* row, size_t seq, size_t visible, const uint8_t* key_mask) {
  constexpr float HIDDEN = -std::numeric_limits<float>::infinity();
  for (size_t j = visible; j < seq; ++j) row[j] = HIDDEN;
  if (key_mask != nullptr) {
    for (size_t j = 0; j < visible; ++j) {
      if (key_mask[j] == 0) row[j] = HIDDEN;
    }
  }
  float max = HIDDEN;
  // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and the sum is
  // at least 1. Scores 1000 and 999 become 1 and 0.368, then 0.731 and 0.269.
  for (size_t j = 0; j < seq; ++j) max = std::max(max, row[j]);
  // A row with every key hidden attends to nothing rather than to NaN.
  if (max == HIDDEN) {
    std::fill(row, row + seq, 0.0f);
    return;
  }
  float sum = 0.0f;
  for (size_t j = 0; j < seq; ++j) {
    // Hidden entries need their own case: fast_exp clamps its argument at -87.3 and would give
    // them a tiny positive weight.
    row[j] = row[j] == HIDDEN ? 0.0f : fast_exp(row[j] - max);
    sum += row[j];
  }
  const float scale = 1.0f / sum;
  for (size_t j = 0; j < seq; ++j) row[j] *= scale;
}

}  // namespace

// `out` must not be `x`: it is resized before the product reads x.
void linear(const Matrix& x, const Linear& layer, Matrix& out) {
  out.rows = x.rows;
  out.cols = layer.out;
  out.data.resize(out.rows * out.cols);
  gemm_nt(x, layer, 0.0f, out);
  add_bias(out, layer.bias);
}

void linear_add(const Matrix& h, const Linear& layer, Matrix& x) {
  gemm_nt(h, layer, 1.0f, x);
  add_bias(x, layer.bias);
}

void layer_norm(const Matrix& x, const Norm& norm, float eps, Matrix& out) {
  if (&out != &x) {
    out.rows = x.rows;
    out.cols = x.cols;
    out.data.resize(x.data.size());
  }
  const size_t n = x.cols;
  for (size_t r = 0; r < x.rows; ++r) {
    const float* in = x.row(r);
    float* o = out.row(r);
    float sum = 0.0f;
    for (size_t c = 0; c < n; ++c) sum += in[c];
    const float mean = sum / static_cast<float>(n);
    float squares = 0.0f;
    for (size_t c = 0; c < n; ++c) squares += (in[c] - mean) * (in[c] - mean);
    // eps keeps the root above zero, so a row of equal values comes out as the bias alone. A row
    // 1, 3 has mean 2 and variance 1 and gives about -1, 1 before scaling.
    const float inv = 1.0f / std::sqrt(squares / static_cast<float>(n) + eps);
    for (size_t c = 0; c < n; ++c) o[c] = (in[c] - mean) * inv * norm.weight[c] + norm.bias[c];
  }
}

void quick_gelu(Matrix& x) {
  float* data = x.data.data();
  const size_t n = x.data.size();
  for (size_t i = 0; i < n; ++i) data[i] = data[i] / (1.0f + fast_exp(-1.702f * data[i]));
}

void attention(const Matrix& q, const Matrix& k, const Matrix& v, size_t batch, size_t seq,
               size_t heads, bool causal, const uint8_t* key_mask, Matrix& out) {
  const size_t width = q.cols;
  const size_t head_dim = width / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  out.rows = q.rows;
  out.cols = width;
  out.data.resize(q.data.size());
  std::vector<float> scores(seq * seq);
  const int s = static_cast<int>(seq);
  const int d = static_cast<int>(head_dim);
  const int ld = static_cast<int>(width);
  for (size_t b = 0; b < batch; ++b) {
    const uint8_t* mask = key_mask == nullptr ? nullptr : key_mask + b * seq;
    for (size_t h = 0; h < heads; ++h) {
      // Start of this head's columns in this sequence; the stride `ld` then steps over the other
      // heads. With width 512, 8 heads and seq 77, head 2 of sequence 1 starts at 77 · 512 + 2 ·
      // 64 = 39552.
      const size_t offset = b * seq * width + h * head_dim;
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s, s, d, scale, q.data.data() + offset,
                  ld, k.data.data() + offset, ld, 0.0f, scores.data(), s);
      for (size_t i = 0; i < seq; ++i)
        softmax_row(scores.data() + i * seq, seq, causal ? i + 1 : seq, mask);
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s, d, s, 1.0f, scores.data(), s,
                  v.data.data() + offset, ld, 0.0f, out.data.data() + offset, ld);
    }
  }
}

}  // namespace tarvimo::clip
