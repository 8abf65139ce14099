#include "tarvimo_sync/classify/clip/compute_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/platform/system.h"

namespace tarvimo::clip {
namespace {

constexpr const char* THREAD_FAILED = "无法启动计算线程（系统资源不足）：";

// How long a thread spins for the next hand-over before it sleeps: longer
// than the gap between two hand-overs of a batch, far shorter than the gap
// between two batches.
constexpr auto SPIN_LIMIT = std::chrono::microseconds(200);

// A hint to the processor that this is a spin loop, which leaves more of
// the core to its sibling hyper-thread.
void relax() {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until ready() holds or SPIN_LIMIT has passed; returns ready().
template <typename Ready>
bool spin_until(Ready ready) {
  const auto limit = std::chrono::steady_clock::now() + SPIN_LIMIT;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() >= limit) return ready();
  }
}

// The indices of one for_each, taken one by one by whichever thread is
// free, so that a helper woken late takes fewer of them.
struct Share {
  Share(const std::function<void(size_t)>& work, size_t n) : work(work), n(n) {}

  const std::function<void(size_t)>& work;
  const size_t n;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::exception_ptr failure;

  void take() {
    for (size_t i = next++; i < n && !failed.load(std::memory_order_relaxed); i = next++) {
      try {
        work(i);
      } catch (...) {
        failed = true;
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  }
};

}  // namespace

// Each for_each is a generation: the caller publishes its Share and counts
// every helper as busy, and each helper, once it has taken its part, counts
// itself out. The caller waits until all are out before the next
// generation, so no helper can miss one or see a Share that has ended.
struct ComputeThreads::Handover {
  std::mutex caller;  // one for_each at a time
  std::mutex mutex;   // for the sleeps; guards the changes they wait for
  std::condition_variable wake;
  std::condition_variable done;
  std::atomic<uint64_t> generation{0};
  std::atomic<Share*> share{nullptr};
  std::atomic<size_t> busy{0};
  std::atomic<bool> closing{false};
};

size_t compute_threads() { return std::max(1u, platform::usable_processors()); }

ComputeThreads::ComputeThreads(size_t threads)
    : count_(std::max<size_t>(threads, 1)), handover_(std::make_unique<Handover>()) {
  try {
    helpers_.reserve(count_ - 1);
    for (size_t h = 1; h < count_; ++h) helpers_.emplace_back([this] { serve(); });
  } catch (const std::exception& e) {
    // The destructor does not run for a half-made set, and a joinable
    // thread destroyed unjoined would end the process.
    shut_down();
    throw Error(THREAD_FAILED + std::string(e.what()), "OSError");
  }
}

ComputeThreads::~ComputeThreads() { shut_down(); }

void ComputeThreads::shut_down() {
  {
    std::lock_guard lock(handover_->mutex);
    handover_->closing = true;
  }
  handover_->wake.notify_all();
  for (auto& helper : helpers_) helper.join();
}

void ComputeThreads::serve() const {
  Handover& h = *handover_;
  uint64_t seen = 0;
  const auto published = [&] {
    return h.generation.load(std::memory_order_acquire) != seen || h.closing.load();
  };
  for (;;) {
    if (!spin_until(published)) {
      std::unique_lock lock(h.mutex);
      h.wake.wait(lock, published);
    }
    if (h.closing) return;
    ++seen;
    h.share.load(std::memory_order_acquire)->take();
    if (h.busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(h.mutex);
      h.done.notify_one();
    }
  }
}

void ComputeThreads::for_each(size_t n, const std::function<void(size_t)>& work) const {
  Share share(work, n);
  if (helpers_.empty() || n <= 1) {
    share.take();
  } else {
    Handover& h = *handover_;
    std::lock_guard caller(h.caller);
    h.share.store(&share, std::memory_order_release);
    h.busy.store(helpers_.size(), std::memory_order_release);
    {
      // Under the mutex, so that a helper about to sleep sees the change.
      std::lock_guard lock(h.mutex);
      h.generation.fetch_add(1, std::memory_order_acq_rel);
    }
    h.wake.notify_all();
    share.take();
    // Every helper is out before `share` goes out of scope.
    const auto all_out = [&] { return h.busy.load(std::memory_order_acquire) == 0; };
    if (!spin_until(all_out)) {
      std::unique_lock lock(h.mutex);
      h.done.wait(lock, all_out);
    }
  }
  if (share.failure) std::rethrow_exception(share.failure);
}

}  // namespace tarvimo::clip
