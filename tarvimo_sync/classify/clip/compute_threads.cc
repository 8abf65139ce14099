#include "tarvimo_sync/classify/clip/compute_threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <vector>

#include "tarvimo_sync/platform/system.h"

namespace tarvimo::clip {
namespace {

// The indices of one for_each, taken one by one by whichever thread is
// free, so that a helper woken late takes fewer of them.
struct Share {
  const std::function<void(size_t)>& work;
  const size_t n;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};

  void take() {
    for (size_t i = next++; i < n && !failed.load(std::memory_order_relaxed); i = next++) {
      try {
        work(i);
      } catch (...) {
        failed = true;
        throw;
      }
    }
  }
};

}  // namespace

size_t compute_threads() { return std::max(1u, platform::usable_processors()); }

ComputeThreads::ComputeThreads(size_t threads) : count_(std::max<size_t>(threads, 1)) {
  if (count_ > 1) helpers_ = std::make_unique<ThreadPool>(count_ - 1);
}

void ComputeThreads::for_each(size_t n, const std::function<void(size_t)>& work) const {
  Share share{work, n};
  const size_t helpers = helpers_ && n > 1 ? std::min(count_, n) - 1 : 0;
  std::vector<std::future<void>> ends;
  ends.reserve(helpers);
  for (size_t h = 0; h < helpers; ++h) ends.push_back(helpers_->submit([&share] { share.take(); }));
  std::exception_ptr failure;
  try {
    share.take();
  } catch (...) {
    failure = std::current_exception();
  }
  // Every helper is waited for before `share` goes out of scope.
  for (auto& end : ends) {
    try {
      end.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarvimo::clip
