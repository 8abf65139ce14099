// The threads the model's arithmetic runs on: as many as the processors
// the process may use, the caller's own thread among them. Between two
// hand-overs of a batch the helpers spin briefly instead of sleeping, so
// that the next hand-over reaches them without a wake-up through the
// scheduler, which on a busy machine costs more than the work; after that
// they sleep and cost nothing. One set per model; for_each may be called
// from any thread, one call at a time (further callers wait), never from
// inside a for_each.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tarvimo::clip {

// The processors the process may use (its affinity), at least 1: during a
// batch the upload threads wait for the model, so it may take them all.
size_t compute_threads();

class ComputeThreads {
 public:
  // `threads` counts the caller: threads − 1 helpers are started (none for
  // 0 or 1). Throws Error (kind "OSError") when the system refuses one.
  explicit ComputeThreads(size_t threads);
  ~ComputeThreads();
  ComputeThreads(const ComputeThreads&) = delete;
  ComputeThreads& operator=(const ComputeThreads&) = delete;

  size_t count() const { return count_; }

  // Calls work(i) once for every i in [0, n), spread over the threads, the
  // caller's included, and returns when all calls have ended. The first
  // exception thrown by a call is rethrown once all have ended; the
  // indices not yet taken are then skipped.
  void for_each(size_t n, const std::function<void(size_t)>& work) const;

 private:
  struct Handover;

  void serve() const;
  void shut_down();

  size_t count_;
  std::unique_ptr<Handover> handover_;
  std::vector<std::thread> helpers_;
};

}  // namespace tarvimo::clip
