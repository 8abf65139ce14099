/*
 * Workers share one queue, guarded by mutex_ together with closing_. submit adds a packaged task
 * and wakes one worker, while shut_down sets the flag, wakes them all and joins them.
 */
#include "tarvimo_sync/thread_pool.h"

#include <system_error>

#include "tarvimo_sync/errors.h"

namespace tarvimo {
namespace {

constexpr const char* THREAD_FAILED = "无法启动工作线程（系统资源不足）：";

}  // namespace

ThreadPool::ThreadPool(size_t threads) {
  try {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::exception& e) {
    // The destructor does not run for a half-made pool, and a joinable
    // thread destroyed unjoined would end the process.
    shut_down();
    throw Error(THREAD_FAILED + std::string(e.what()), "OSError");
  }
}

ThreadPool::~ThreadPool() { shut_down(); }

void ThreadPool::shut_down() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

std::future<void> ThreadPool::submit(std::function<void()> task) {
  std::packaged_task<void()> packaged(std::move(task));
  auto future = packaged.get_future();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(packaged));
  }
  ready_.notify_one();
  return future;
}

void ThreadPool::work() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      // Closing alone does not end a worker: it leaves only once the queue is empty, so tasks
      // still waiting at shutdown are run first.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock so other workers can fetch tasks meanwhile; packaged_task stores an
    // exception in the future.
    task();
  }
}

}  // namespace tarvimo
