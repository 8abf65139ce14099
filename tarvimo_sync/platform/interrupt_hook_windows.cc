#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "tarvimo_sync/platform/interrupt_hook.h"

namespace tarvimo::platform {
namespace {

// The console calls the handler on a thread of its own; it hands the first
// press to the watcher, so that the hook's function runs on a thread the
// hook can wait for.
enum class Watch { kWaiting, kPressed, kStop };

std::mutex watch_mutex;
std::condition_variable watch_changed;
Watch watch = Watch::kWaiting;
// Kept out of the mutex, so that a second press ends the process with no
// lock held.
std::atomic<int> presses{0};
std::atomic<const char*> farewell_text{""};

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (presses.fetch_add(1) > 0) {
    const char* farewell = farewell_text.load();
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    WriteFile(out, farewell, static_cast<DWORD>(std::strlen(farewell)), &written, nullptr);
    WriteFile(out, "\r\n", 2, &written, nullptr);
    // As _exit on POSIX: ExitProcess would run the DLLs' detach handlers
    // and the C runtime's exit functions, which wait for locks that the
    // threads it has just ended may hold.
    TerminateProcess(GetCurrentProcess(), 1);
  }
  {
    std::lock_guard lock(watch_mutex);
    watch = Watch::kPressed;
  }
  watch_changed.notify_all();
  return TRUE;
}

}  // namespace

InterruptHook::InterruptHook(std::function<void()> on_press, const char* farewell) {
  {
    std::lock_guard lock(watch_mutex);
    watch = Watch::kWaiting;
    presses = 0;
    farewell_text = farewell;
  }
  watcher_ = std::thread([on_press = std::move(on_press)] {
    std::unique_lock lock(watch_mutex);
    watch_changed.wait(lock, [] { return watch != Watch::kWaiting; });
    const bool pressed = watch == Watch::kPressed;
    lock.unlock();
    if (pressed) on_press();
  });
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    const DWORD error = GetLastError();
    {
      std::lock_guard lock(watch_mutex);
      watch = Watch::kStop;
    }
    watch_changed.notify_all();
    watcher_.join();
    throw std::system_error(static_cast<int>(error), std::system_category());
  }
}

InterruptHook::~InterruptHook() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  {
    std::lock_guard lock(watch_mutex);
    if (watch == Watch::kWaiting) watch = Watch::kStop;
  }
  watch_changed.notify_all();
  watcher_.join();
}

}  // namespace tarvimo::platform
