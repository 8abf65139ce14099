#include "tarvimo_sync/classify/clip/packed_matrix.h"

#include "tarvimo_sync/classify/clip/fast_math.h"

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARVIMO_X86_KERNELS 1
#include <immintrin.h>
#endif

namespace tarvimo::clip {
namespace {

constexpr size_t PANEL = PackedMatrix::PANEL;
constexpr size_t CACHE_LINE = 64;

// Rows of the inner dimension per pass: a panel's share of them (144 KB)
// stays in the core's second-level cache while every row block of x goes
// past it. A pass as deep as the model's width writes each output once;
// half as deep measured 4 % slower, for the second pass over the outputs.
constexpr size_t DEPTH = 768;

// One tile of a panel: c[rows × PANEL] = a[rows × depth] · b[depth × PANEL]
// (+ c when `load_c`), b being a panel's rows, rows at most the kernel's
// row count, finished as `end` says. The tile's sum starts from zero and
// meets c and the bias once, at the end:
// terms added one by one onto c, which may hold a residual far larger than
// they are, would each lose their low bits (measured: eight times the
// error of the model's embeddings).
struct TileEnd {
  bool load_c = false;          // add onto what c holds
  const float* bias = nullptr;  // PANEL values; may be null
  bool quick_gelu = false;      // then the activation, on complete sums only
};
using TileKernel = void (*)(size_t rows, const float* a, size_t lda, const float* b, float* c,
                            size_t ldc, size_t depth, const TileEnd& end);

constexpr size_t MAX_TILE_ROWS = 8;

struct KernelChoice {
  size_t rows;  // rows per tile
  TileKernel tile;
};

// Calls body.template operator()<R>() for the compile-time R == rows, R in
// [1, MAX]: the tile kernels keep their accumulators in registers only when
// the row count is known at compile time.
template <size_t MAX, typename Body>
void with_rows(size_t rows, Body&& body) {
  if constexpr (MAX > 0) {
    if (rows == MAX) return body.template operator()<MAX>();
    with_rows<MAX - 1>(rows, body);
  }
}

template <size_t R>
void plain_tile(const float* a, size_t lda, const float* b, float* c, size_t ldc, size_t depth,
                const TileEnd& end) {
  float acc[R][PANEL] = {};
  for (size_t k = 0; k < depth; ++k) {
    const float* row = b + k * PANEL;
    for (size_t i = 0; i < R; ++i) {
      const float x = a[i * lda + k];
      for (size_t j = 0; j < PANEL; ++j) acc[i][j] += x * row[j];
    }
  }
  for (size_t i = 0; i < R; ++i) {
    float* out = c + i * ldc;
    for (size_t j = 0; j < PANEL; ++j) {
      float sum = end.bias != nullptr ? acc[i][j] + end.bias[j] : acc[i][j];
      if (end.load_c) sum += out[j];
      out[j] = end.quick_gelu ? quick_gelu(sum) : sum;
    }
  }
}

void plain_tiles(size_t rows, const float* a, size_t lda, const float* b, float* c, size_t ldc,
                 size_t depth, const TileEnd& end) {
  with_rows<4>(rows, [&]<size_t R>() { plain_tile<R>(a, lda, b, c, ldc, depth, end); });
}

#ifdef TARVIMO_X86_KERNELS

// The constants of fast_exp, for its vector forms below.
constexpr float LOG2_E = 1.44269504f;
constexpr float LN2_HIGH = 0.693145752f;
constexpr float LN2_LOW = 1.42860677e-6f;
constexpr float EXP_LOW = -87.3f;
constexpr float EXP_HIGH = 88.3f;
constexpr float GELU_SCALE = -1.702f;

// quick_gelu() on 16 lanes: fast_exp's range reduction and polynomial, and
// instead of a division, the processor's reciprocal estimate refined by one
// Newton step (relative error near 1e-7). The division took a tenth of the
// tower's time on one thread. The masked forms of the instructions, every
// lane on, because g++ 12 warns about the placeholder operand of the plain
// forms inside its own header.
__attribute__((target("avx512f"))) __m512 quick_gelu16(__m512 x) {
  constexpr __mmask16 ALL = 0xFFFF;
  __m512 z = _mm512_mul_ps(x, _mm512_set1_ps(GELU_SCALE));
  z = _mm512_mask_max_ps(z, ALL, z, _mm512_set1_ps(EXP_LOW));
  z = _mm512_mask_min_ps(z, ALL, z, _mm512_set1_ps(EXP_HIGH));
  __m512 n = _mm512_mul_ps(z, _mm512_set1_ps(LOG2_E));
  n = _mm512_mask_roundscale_ps(n, ALL, n, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(LN2_HIGH), z);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(LN2_LOW), r);
  __m512 p = _mm512_set1_ps(1.0f / 720.0f);
  for (const float coefficient : {1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f})
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(coefficient));
  p = _mm512_mask_scalef_ps(p, ALL, p, n);
  const __m512 d = _mm512_add_ps(p, _mm512_set1_ps(1.0f));
  __m512 inverse = _mm512_mask_rcp14_ps(d, ALL, d);
  inverse = _mm512_mul_ps(inverse, _mm512_fnmadd_ps(d, inverse, _mm512_set1_ps(2.0f)));
  return _mm512_mul_ps(x, inverse);
}

// The same on 8 lanes; 2^n is put together from its exponent bits, and the
// estimate, good to 12 bits, is refined the same way.
__attribute__((target("avx2,fma"))) __m256 quick_gelu8(__m256 x) {
  __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(GELU_SCALE));
  z = _mm256_min_ps(_mm256_max_ps(z, _mm256_set1_ps(EXP_LOW)), _mm256_set1_ps(EXP_HIGH));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(z, _mm256_set1_ps(LOG2_E)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(LN2_HIGH), z);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(LN2_LOW), r);
  __m256 p = _mm256_set1_ps(1.0f / 720.0f);
  for (const float coefficient : {1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f})
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(coefficient));
  const __m256i exponent =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 d = _mm256_fmadd_ps(p, _mm256_castsi256_ps(exponent), _mm256_set1_ps(1.0f));
  __m256 inverse = _mm256_rcp_ps(d);
  inverse = _mm256_mul_ps(inverse, _mm256_fnmadd_ps(d, inverse, _mm256_set1_ps(2.0f)));
  return _mm256_mul_ps(x, inverse);
}

// 8 rows × 3 vectors: 24 accumulators, 3 for the panel's row and one for
// the broadcast value of x fill the 32 vector registers but for four.
template <size_t R>
__attribute__((target("avx512f"))) void avx512_tile(const float* a, size_t lda, const float* b,
                                                    float* c, size_t ldc, size_t depth,
                                                    const TileEnd& end) {
  __m512 acc[R][3];
  for (size_t i = 0; i < R; ++i) {
    for (size_t j = 0; j < 3; ++j) acc[i][j] = _mm512_setzero_ps();
  }
  for (size_t k = 0; k < depth; ++k) {
    const __m512 b0 = _mm512_load_ps(b + k * PANEL);
    const __m512 b1 = _mm512_load_ps(b + k * PANEL + 16);
    const __m512 b2 = _mm512_load_ps(b + k * PANEL + 32);
    for (size_t i = 0; i < R; ++i) {
      const __m512 x = _mm512_set1_ps(a[i * lda + k]);
      acc[i][0] = _mm512_fmadd_ps(x, b0, acc[i][0]);
      acc[i][1] = _mm512_fmadd_ps(x, b1, acc[i][1]);
      acc[i][2] = _mm512_fmadd_ps(x, b2, acc[i][2]);
    }
  }
  for (size_t j = 0; j < 3; ++j) {
    const __m512 shift =
        end.bias != nullptr ? _mm512_loadu_ps(end.bias + 16 * j) : _mm512_setzero_ps();
    for (size_t i = 0; i < R; ++i) {
      float* out = c + i * ldc + 16 * j;
      __m512 sum = _mm512_add_ps(acc[i][j], shift);
      if (end.load_c) sum = _mm512_add_ps(_mm512_loadu_ps(out), sum);
      _mm512_storeu_ps(out, end.quick_gelu ? quick_gelu16(sum) : sum);
    }
  }
}

void avx512_tiles(size_t rows, const float* a, size_t lda, const float* b, float* c, size_t ldc,
                  size_t depth, const TileEnd& end) {
  with_rows<8>(rows, [&]<size_t R>() { avx512_tile<R>(a, lda, b, c, ldc, depth, end); });
}

// 6 rows × 2 vectors of 8 over a third of the panel at a time: 12
// accumulators of the 16 registers.
template <size_t R>
__attribute__((target("avx2,fma"))) void avx2_tile(const float* a, size_t lda, const float* b,
                                                   float* c, size_t ldc, size_t depth,
                                                   const TileEnd& end) {
  for (size_t part = 0; part < PANEL; part += 16) {
    __m256 acc[R][2];
    for (size_t i = 0; i < R; ++i) {
      for (size_t j = 0; j < 2; ++j) acc[i][j] = _mm256_setzero_ps();
    }
    for (size_t k = 0; k < depth; ++k) {
      const __m256 b0 = _mm256_load_ps(b + k * PANEL + part);
      const __m256 b1 = _mm256_load_ps(b + k * PANEL + part + 8);
      for (size_t i = 0; i < R; ++i) {
        const __m256 x = _mm256_broadcast_ss(a + i * lda + k);
        acc[i][0] = _mm256_fmadd_ps(x, b0, acc[i][0]);
        acc[i][1] = _mm256_fmadd_ps(x, b1, acc[i][1]);
      }
    }
    for (size_t j = 0; j < 2; ++j) {
      const __m256 shift =
          end.bias != nullptr ? _mm256_loadu_ps(end.bias + part + 8 * j) : _mm256_setzero_ps();
      for (size_t i = 0; i < R; ++i) {
        float* out = c + i * ldc + part + 8 * j;
        __m256 sum = _mm256_add_ps(acc[i][j], shift);
        if (end.load_c) sum = _mm256_add_ps(_mm256_loadu_ps(out), sum);
        _mm256_storeu_ps(out, end.quick_gelu ? quick_gelu8(sum) : sum);
      }
    }
  }
}

void avx2_tiles(size_t rows, const float* a, size_t lda, const float* b, float* c, size_t ldc,
                size_t depth, const TileEnd& end) {
  with_rows<6>(rows, [&]<size_t R>() { avx2_tile<R>(a, lda, b, c, ldc, depth, end); });
}

#endif  // TARVIMO_X86_KERNELS

KernelChoice choice(PackedMatrix::Kernel kernel) {
  switch (kernel) {
#ifdef TARVIMO_X86_KERNELS
    case PackedMatrix::Kernel::AVX512:
      return {8, avx512_tiles};
    case PackedMatrix::Kernel::AVX2:
      return {6, avx2_tiles};
#endif
    default:
      return {4, plain_tiles};
  }
}

}  // namespace

std::vector<PackedMatrix::Kernel> PackedMatrix::kernels() {
  std::vector<Kernel> found;
#ifdef TARVIMO_X86_KERNELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) found.push_back(Kernel::AVX512);
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    found.push_back(Kernel::AVX2);
#endif
  found.push_back(Kernel::PLAIN);
  return found;
}

PackedMatrix::PackedMatrix(const float* weight, size_t out, size_t in) : out_(out), in_(in) {
  // Left uninitialised but for the padding: every other value is written
  // once below, and zeroing the whole would be one more pass over the
  // model's size at every load.
  storage_.reset(new float[panels() * in * PANEL + CACHE_LINE / sizeof(float)]);
  const auto address = reinterpret_cast<uintptr_t>(storage_.get());
  panels_ = storage_.get() + (CACHE_LINE - address % CACHE_LINE) % CACHE_LINE / sizeof(float);
  // Panel by panel, a block of the inner dimension at a time, so that the
  // panel is written in order while its PANEL source rows are read in step.
  constexpr size_t BLOCK = 64;
  for (size_t p = 0; p < panels(); ++p) {
    float* panel = panels_ + p * in * PANEL;
    const size_t first = p * PANEL;
    const size_t width = std::min(PANEL, out - first);
    for (size_t k0 = 0; k0 < in; k0 += BLOCK) {
      const size_t k_end = std::min(in, k0 + BLOCK);
      for (size_t k = k0; k < k_end; ++k) {
        float* row = panel + k * PANEL;
        for (size_t j = 0; j < width; ++j) row[j] = weight[(first + j) * in + k];
        std::fill(row + width, row + PANEL, 0.0f);
      }
    }
  }
}

void PackedMatrix::multiply(const float* x, size_t rows, size_t ldx, float* c, size_t ldc,
                            size_t panel_begin, size_t panel_end, const Epilogue& epilogue) const {
  static const Kernel fastest = kernels().front();
  multiply(x, rows, ldx, c, ldc, panel_begin, panel_end, epilogue, fastest);
}

void PackedMatrix::multiply(const float* x, size_t rows, size_t ldx, float* c, size_t ldc,
                            size_t panel_begin, size_t panel_end, const Epilogue& epilogue,
                            Kernel kernel) const {
  const KernelChoice chosen = choice(kernel);
  // A panel cut short by the layer's width works on a full-width tile of
  // its own, with a bias padded to match, and hands back only the columns
  // that exist.
  std::array<float, MAX_TILE_ROWS * PANEL> tile;
  std::array<float, PANEL> short_bias{};
  for (size_t k0 = 0; k0 < in_; k0 += DEPTH) {
    const size_t depth = std::min(DEPTH, in_ - k0);
    const bool last = k0 + depth == in_;
    for (size_t p = panel_begin; p < panel_end; ++p) {
      const float* b = panels_ + (p * in_ + k0) * PANEL;
      const size_t first = p * PANEL;
      const size_t width = std::min(PANEL, out_ - first);
      // The bias is added once, with the first pass's sums, and the
      // activation once the last pass has completed them.
      TileEnd end{epilogue.accumulate || k0 > 0, nullptr, last && epilogue.quick_gelu};
      if (k0 == 0 && epilogue.bias != nullptr) end.bias = epilogue.bias + first;
      if (end.bias != nullptr && width < PANEL) {
        std::copy_n(end.bias, width, short_bias.data());
        end.bias = short_bias.data();
      }
      for (size_t r = 0; r < rows; r += chosen.rows) {
        const size_t count = std::min(chosen.rows, rows - r);
        const float* a = x + r * ldx + k0;
        float* target = c + r * ldc + first;
        if (width == PANEL) {
          chosen.tile(count, a, ldx, b, target, ldc, depth, end);
        } else {
          for (size_t i = 0; i < count && end.load_c; ++i)
            std::copy_n(target + i * ldc, width, tile.data() + i * PANEL);
          chosen.tile(count, a, ldx, b, tile.data(), PANEL, depth, end);
          for (size_t i = 0; i < count; ++i)
            std::copy_n(tile.data() + i * PANEL, width, target + i * ldc);
        }
      }
    }
  }
}

}  // namespace tarvimo::clip
