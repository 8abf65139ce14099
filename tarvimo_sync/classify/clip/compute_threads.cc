/*
 * Halves the processor count and passes a thread count to OpenBLAS; 1 processor gives 0, raised to
 * 1.
 */
#include "tarvimo_sync/classify/clip/compute_threads.h"

#include <cblas.h>

#include <algorithm>

namespace tarvimo::clip {

int compute_threads(unsigned processors) {
  if (processors == 0) processors = 4;
  return static_cast<int>(std::max(1u, processors / 2));
}

void use_compute_threads(int threads) { openblas_set_num_threads(threads); }

}  // namespace tarvimo::clip
