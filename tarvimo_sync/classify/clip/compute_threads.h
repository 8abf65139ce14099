// The threads the model's arithmetic runs on: as many as the processors
// the process may use, the caller's own thread among them. One set per
// model, used by one caller at a time (the run's thread); for_each itself
// may be called from any thread, never from inside a for_each.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "tarvimo_sync/thread_pool.h"

namespace tarvimo::clip {

// The processors the process may use (its affinity), at least 1: during a
// batch the upload threads wait for the model, so it may take them all.
size_t compute_threads();

class ComputeThreads {
 public:
  // `threads` counts the caller: threads − 1 helpers are started (none for
  // 0 or 1). Throws Error (kind "OSError") when the system refuses one.
  explicit ComputeThreads(size_t threads);

  size_t count() const { return count_; }

  // Calls work(i) once for every i in [0, n), spread over the threads, the
  // caller's included, and returns when all calls have ended. The first
  // exception thrown by a call is rethrown once all have ended; the
  // indices not yet taken are then skipped.
  void for_each(size_t n, const std::function<void(size_t)>& work) const;

 private:
  size_t count_;
  std::unique_ptr<ThreadPool> helpers_;
};

}  // namespace tarvimo::clip
