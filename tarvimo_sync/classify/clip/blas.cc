#include "tarvimo_sync/classify/clip/blas.h"

#include <cblas.h>

#include <mutex>
#include <vector>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/platform/library.h"
#include "tarvimo_sync/platform/system.h"

namespace tarvimo::clip {
namespace {

constexpr const char* BLAS_MISSING = "未找到 OpenBLAS 数学库";

// Debian's OpenBLAS by its soname, then the BLAS alternative it may be
// installed as; on Windows the DLL of the MSYS2 and vcpkg builds.
const std::vector<std::string> LIBRARY_NAMES = {
#ifdef _WIN32
    "libopenblas.dll",
    "openblas.dll",
#else
    "libopenblas.so.0",
    "libblas.so.3",
#endif
};

// Once loaded, OpenBLAS's threads spin for 2^n cycles waiting for work
// before they sleep (n = 28 by default, about a tenth of a second each,
// with a thread per processor); the products never give them work, so the
// shortest spin saves that at every load. It reads the setting at load.
constexpr const char* SPIN_SETTING = "OPENBLAS_THREAD_TIMEOUT";
constexpr const char* SHORTEST_SPIN = "4";

struct Blas {
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&openblas_get_corename) corename = nullptr;
};

Blas load() {
  platform::set_env_default(SPIN_SETTING, SHORTEST_SPIN);
  void* library = platform::open_library(LIBRARY_NAMES);
  if (library == nullptr) throw Error(BLAS_MISSING, BLAS_ERROR);
  Blas blas;
  blas.sgemm =
      reinterpret_cast<decltype(&cblas_sgemm)>(platform::library_symbol(library, "cblas_sgemm"));
  if (blas.sgemm == nullptr) throw Error(BLAS_MISSING, BLAS_ERROR);
  // The model's compute threads share the products out among themselves,
  // so each product must stay on its caller's thread; a BLAS that is not
  // OpenBLAS has no threads of its own to set.
  using SetThreads = decltype(&openblas_set_num_threads);
  if (auto set_threads = reinterpret_cast<SetThreads>(
          platform::library_symbol(library, "openblas_set_num_threads"))) {
    set_threads(1);
  }
  blas.corename = reinterpret_cast<decltype(&openblas_get_corename)>(
      platform::library_symbol(library, "openblas_get_corename"));
  return blas;
}

const Blas& blas() {
  // A failed load is tried again by the next call, as a later run may find
  // the library installed meanwhile.
  static Blas loaded;
  static std::once_flag once;
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace

void load_blas() { blas(); }

void sgemm(bool transpose_b, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc) {
  blas().sgemm(CblasRowMajor, CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans, m, n, k, alpha,
               a, lda, b, ldb, beta, c, ldc);
}

std::string blas_core_name() {
  const Blas& loaded = blas();
  return loaded.corename == nullptr ? "(not OpenBLAS)" : loaded.corename();
}

}  // namespace tarvimo::clip
