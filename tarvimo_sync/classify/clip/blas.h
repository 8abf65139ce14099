// The matrix products of the model, through OpenBLAS loaded on first use:
// Debian's OpenBLAS starts a thread per processor as soon as it is loaded,
// which would cost every run, also those that never use the model. Each
// product runs on the calling thread alone; the model spreads its products
// over its own compute threads. Thread-safe.
#pragma once

#include <string>

namespace tarvimo::clip {

// Kind of the error when no OpenBLAS can be loaded.
inline constexpr const char* BLAS_ERROR = "BlasUnavailable";

// Loads OpenBLAS unless it is loaded; throws Error of kind BlasUnavailable
// when the system has none. The other calls load it as well.
void load_blas();

// Row-major c = alpha · a · b' + beta · c, where b' is b transposed when
// `transpose_b`: a is m × k (row stride lda), b is n × k (or k × n), c is
// m × n.
void sgemm(bool transpose_b, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc);

// The name of the kernel OpenBLAS chose for this processor, for benchmarks.
std::string blas_core_name();

}  // namespace tarvimo::clip
