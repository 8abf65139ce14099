// The products against packed weights, with every kernel this processor
// runs, against the same products in double precision: widths that fill
// the panels and widths that cut the last one short, inner sizes around
// the depth of one pass, row counts around each kernel's tile, a range of
// panels alone, with and without a bias, accumulation onto what the
// output holds, and the activation applied once to every finished value.
#include "tarvimo_sync/classify/clip/packed_matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvimo::clip {
namespace {

std::string kernel_name(PackedMatrix::Kernel kernel) {
  switch (kernel) {
    case PackedMatrix::Kernel::AVX512:
      return "AVX-512";
    case PackedMatrix::Kernel::AVX2:
      return "AVX2";
    case PackedMatrix::Kernel::PLAIN:
      return "plain";
  }
  return "?";
}

// Values in [-1, 1), the same on every run.
std::vector<float> values(size_t count, uint32_t seed) {
  std::vector<float> out(count);
  for (float& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
  return out;
}

struct Case {
  size_t rows, out, in;
  size_t panel_begin, panel_end;  // panel_end 0: every panel
  bool accumulate;
  bool with_bias;
  bool gelu;
};

TEST(PackedMatrix, MultipliesLikeThePlainProductWithEveryKernel) {
  const std::vector<Case> cases = {
      {1, 1, 1, 0, 0, false, true, false},        {8, 48, 16, 0, 0, false, false, true},
      {9, 47, 5, 0, 0, false, true, true},        {13, 49, 768, 0, 0, true, false, false},
      {7, 96, 769, 0, 0, false, true, true},      {50, 512, 768, 0, 0, true, true, true},
      {17, 200, 800, 1, 3, false, true, false},   {6, 100, 33, 2, 3, true, true, true},
      {25, 144, 1600, 0, 0, false, false, false},
  };

  for (const PackedMatrix::Kernel kernel : PackedMatrix::kernels()) {
    for (const Case& c : cases) {
      const std::vector<float> weight = values(c.out * c.in, 7);
      const PackedMatrix packed(weight.data(), c.out, c.in);
      // x and the output with row strides wider than their rows.
      const size_t ldx = c.in + 3;
      const size_t ldc = c.out + 5;
      const std::vector<float> x = values(c.rows * ldx, 11);
      const std::vector<float> before = values(c.rows * ldc, 13);
      std::vector<float> result = before;
      const size_t panel_end = c.panel_end == 0 ? packed.panels() : c.panel_end;
      const std::vector<float> bias = values(c.out, 17);
      const float* shift = c.with_bias ? bias.data() : nullptr;
      const PackedMatrix::Epilogue epilogue{shift, c.accumulate, c.gelu};
      packed.multiply(x.data(), c.rows, ldx, result.data(), ldc, c.panel_begin, panel_end, epilogue,
                      kernel);

      const size_t first = c.panel_begin * PackedMatrix::PANEL;
      const size_t last = std::min(c.out, panel_end * PackedMatrix::PANEL);
      for (size_t r = 0; r < c.rows; ++r) {
        for (size_t o = 0; o < ldc; ++o) {
          const std::string where = kernel_name(kernel) + " case " + std::to_string(c.rows) + "x" +
                                    std::to_string(c.out) + "x" + std::to_string(c.in) + " row " +
                                    std::to_string(r) + " col " + std::to_string(o);
          const float got = result[r * ldc + o];
          if (o < first || o >= last) {
            ASSERT_EQ(got, before[r * ldc + o]) << where << ": outside the panels";
            continue;
          }
          double want = (c.accumulate ? before[r * ldc + o] : 0.0) + (c.with_bias ? bias[o] : 0.0);
          double size = std::abs(want);
          for (size_t k = 0; k < c.in; ++k) {
            const double term = static_cast<double>(x[r * ldx + k]) * weight[o * c.in + k];
            want += term;
            size += std::abs(term);
          }
          if (c.gelu) {
            // The activation's slope stays below 1.13, so the sum's error
            // bound carries over; the activation's own error is relative.
            const double gelu = want / (1.0 + std::exp(-1.702 * want));
            ASSERT_NEAR(got, gelu, 1e-6 + 2.3e-7 * size + 1e-6 * std::abs(gelu)) << where;
            continue;
          }
          // Rounding grows with the terms' sizes; a term lost or taken from
          // the wrong place is far larger.
          ASSERT_NEAR(got, want, 1e-6 + 2e-7 * size) << where;
        }
      }
    }
  }
}

TEST(PackedMatrix, OffersThePlainKernelLast) {
  const std::vector<PackedMatrix::Kernel> kernels = PackedMatrix::kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.back(), PackedMatrix::Kernel::PLAIN);
}

}  // namespace
}  // namespace tarvimo::clip
