/*
 * Tests whether the executable's folder can be written to and turns to a per-user folder only when
 * it cannot; nothing is cached, so each call repeats the test.
 */
#include "tarvimo_sync/app_dir.h"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tarvimo {
namespace fs = std::filesystem;
namespace {

fs::path executable_dir() {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return fs::path(std::wstring(buffer, n)).parent_path();
#else
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the working directory stands in.
  return ec ? fs::current_path() : exe.parent_path();
#endif
}

bool is_writable(const fs::path& dir) {
#ifdef _WIN32
  // Creating an empty file is the test here; a failed removal is ignored.
  const fs::path probe = dir / ".tarvimo_write_probe";
  FILE* f = _wfopen(probe.c_str(), L"wb");
  if (f == nullptr) return false;
  fclose(f);
  std::error_code ec;
  fs::remove(probe, ec);
  return true;
#else
  return access(dir.c_str(), W_OK) == 0;
#endif
}

fs::path user_data_dir() {
#ifdef _WIN32
  const char* appdata = std::getenv("APPDATA");
  return fs::path(appdata ? appdata : ".") / "Tarvimo";
#else
  // An empty value counts as unset; it would otherwise give a path relative to the working
  // directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "tarvimo";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".local" / "share" / "tarvimo";
#endif
}

}  // namespace

fs::path app_dir() {
  const fs::path dir = executable_dir();
  if (is_writable(dir)) return dir;
  const fs::path fallback = user_data_dir();
  // Taking the error code keeps a failed creation from throwing; the path is returned either way.
  std::error_code ec;
  fs::create_directories(fallback, ec);
  return fallback;
}

}  // namespace tarvimo
