// One fixed-size pool of threads with first-in-first-out hand-over: tasks
// start in the order in which they were submitted. The destructor lets every
// submitted task finish, then joins the threads. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvimo {

class ThreadPool {
 public:
  // Starts `threads` threads. Throws Error (kind "OSError") when the system
  // refuses one; those already started are then joined first.
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`; the future carries its end, or the exception it threw.
  std::future<void> submit(std::function<void()> task);

 private:
  void work();
  void shut_down();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tarvimo
