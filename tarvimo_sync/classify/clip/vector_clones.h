// The element-wise loops of the model and its pre-processing are compiled
// for the baseline x86-64 (4 floats per instruction); marked with
// TARVIMO_VECTOR_CLONES, a function gets AVX2 and AVX-512 versions beside
// it, chosen once at load for the processor at hand, as the BLAS does for
// its own kernels. Only where the loader resolves indirect functions
// (ELF with GCC or Clang); elsewhere the mark is empty.
#pragma once

#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define TARVIMO_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define TARVIMO_VECTOR_CLONES
#endif
