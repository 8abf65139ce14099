// How many threads the model's arithmetic uses: half the logical
// processors, leaving the rest to the desktop and the upload threads.
#pragma once

namespace tarvimo::clip {

// Half of `processors`, rounded down, at least 1; 0 means the system
// reported no count, and 4 processors are assumed (2 threads).
int compute_threads(unsigned processors);

// Sets the thread count of every matrix product that follows, process-wide.
void use_compute_threads(int threads);

}  // namespace tarvimo::clip
