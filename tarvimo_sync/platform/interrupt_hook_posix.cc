#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tarvimo_sync/platform/interrupt_hook.h"

namespace tarvimo::platform {
namespace {

// A signal handler may only write to a pipe and end the process: the
// watcher thread reads the pipe and calls the hook's function, which may
// take a lock.
int interrupt_pipe[2] = {-1, -1};
std::atomic<int> presses{0};
const char* farewell_text = "";

constexpr char PRESSED = 1;
constexpr char STOP_WATCHING = 0;

void on_interrupt(int) {
  if (presses.fetch_add(1) > 0) {
    [[maybe_unused]] auto written =
        ::write(STDOUT_FILENO, farewell_text, std::strlen(farewell_text));
    written = ::write(STDOUT_FILENO, "\n", 1);
    ::_exit(1);
  }
  [[maybe_unused]] auto written = ::write(interrupt_pipe[1], &PRESSED, 1);
}

void set_handler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

InterruptHook::InterruptHook(std::function<void()> on_press, const char* farewell) {
  if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category());
  presses = 0;
  farewell_text = farewell;
  watcher_ = std::thread([on_press = std::move(on_press)] {
    char byte = STOP_WATCHING;
    while (::read(interrupt_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (byte == PRESSED) on_press();
  });
  set_handler(on_interrupt);
}

InterruptHook::~InterruptHook() {
  set_handler(SIG_DFL);
  // After a press the watcher has already left; the byte is then unread.
  [[maybe_unused]] auto written = ::write(interrupt_pipe[1], &STOP_WATCHING, 1);
  watcher_.join();
  ::close(interrupt_pipe[0]);
  ::close(interrupt_pipe[1]);
  interrupt_pipe[0] = interrupt_pipe[1] = -1;
}

}  // namespace tarvimo::platform
