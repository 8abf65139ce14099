/*
 * Answers what the program asks about its process, user and folders straight from libc, the
 * environment and /proc, with no state kept between calls; what needs no work here is an empty
 * function or a constant.
 */
#include <sched.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tarvimo_sync/platform/system.h"

namespace tarvimo::platform {
namespace fs = std::filesystem;

void set_env_default(const char* name, const char* value) {
  ::setenv(name, value, /*overwrite=*/0);
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

uint64_t process_id() { return static_cast<uint64_t>(::getpid()); }

std::optional<std::tm> local_time(std::time_t seconds) {
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return local;
}

unsigned usable_processors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // The affinity mask can be smaller than the machine: a process pinned to 2 of 8 processors gets
  // 2. hardware_concurrency may return 0 when the count is unknown, so the fallback is raised to
  // 1.
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

fs::path executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

bool is_writable_dir(const fs::path& dir) { return ::access(dir.c_str(), W_OK) == 0; }

fs::path user_data_dir() {
  // An empty XDG_DATA_HOME counts as unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "tarvimo";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".local" / "share" / "tarvimo";
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // min keeps the range valid when argc is 0; with argc 3 it yields argv[1] and argv[2].
  return {argv + std::min(argc, 1), argv + argc};
}

void use_utf8_console() {}

void use_system_dpi() {}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

bool use_native_ca_store() { return false; }

}  // namespace tarvimo::platform
