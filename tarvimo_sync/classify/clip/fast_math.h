// The model's element-wise arithmetic in forms the compiler vectorises:
// exp and the activation of its fully connected layers. Inline, so that
// the loops calling them stay vectorisable.
#pragma once

#include <bit>
#include <cstdint>

namespace tarvimo::clip {

// exp(x) for the vectorised loops: relative error below 3e-7 over the
// range where float exp neither overflows nor flushes to zero. Inline, so
// that the loops calling it stay vectorisable.
inline float fast_exp(float x) {
  // exp(x) = 2^n · exp(r) with n = round(x / ln 2) and |r| <= ln 2 / 2; the
  // polynomial is the Taylor series of exp to degree 6 on that range. The
  // bounds keep 2^n a normal float; the comparisons, written so that NaN
  // takes the lower bound, keep NaN from the integer conversion and compile
  // to vector selects. Adding and removing 1.5·2^23 rounds to the nearest
  // integer without a library call.
  constexpr float ROUNDER = 12582912.0f;
  x = x > -87.3f ? x : -87.3f;
  x = x < 88.3f ? x : 88.3f;
  const float n = (x * 1.44269504f + ROUNDER) - ROUNDER;
  const float r = (x - n * 0.693145752f) - n * 1.42860677e-6f;
  float p = 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const auto bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

// x · sigmoid(1.702 x), the model's activation (quick GELU).
inline float quick_gelu(float x) { return x / (1.0f + fast_exp(-1.702f * x)); }

}  // namespace tarvimo::clip
