/*
 * Checks a worker pool from outside: the order and the draining of its tasks, then its failure
 * when the system refuses a thread. The second check runs in a forked child, because a lowered
 * address-space limit would otherwise stay with the whole test process. The child reports only
 * through its exit code, which the parent waits for and reads.
 */
#include "tarvimo_sync/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "tarvimo_sync/errors.h"

namespace tarvimo {
namespace {

TEST(ThreadPool, TasksStartInOrderAndAllFinishBeforeTheEnd) {
  std::vector<int> started;
  std::mutex mutex;
  std::atomic<int> finished{0};
  {
    // A single worker makes the order checkable. The inner block ends the pool before the
    // expectations read the vector, which they do without the mutex.
    ThreadPool pool(1);
    for (int i = 0; i < 20; ++i) {
      pool.submit([&, i] {
        std::lock_guard lock(mutex);
        started.push_back(i);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished, 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(started[static_cast<size_t>(i)], i);
}

// The process's address space in use now, in bytes.
rlim_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

TEST(ThreadPool, AThreadThatCannotStartIsAnErrorNotAnAbort) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
  // In a child whose address space has room for a few thread stacks only.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for 32 MiB more: with the common 8 MiB stack that is four threads at best, far from 64.
    const rlim_t limit = address_space_in_use() + (32 << 20);
    const rlimit tight{limit, limit};
    // _exit skips the exit handlers and buffered output copied from the parent. Each code names
    // one outcome, so a failure tells which branch was reached.
    if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(10);
    try {
      ThreadPool pool(64);
      _exit(11);  // every thread started: the limit did not bite
    } catch (const Error& e) {
      _exit(e.kind() == "OSError" && std::string(e.what()).starts_with("无法启动工作线程") ? 0
                                                                                           : 12);
    } catch (...) {
      _exit(13);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarvimo
