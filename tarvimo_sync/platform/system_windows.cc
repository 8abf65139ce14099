#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "tarvimo_sync/platform/system.h"
#include "tarvimo_sync/platform/windows_paths.h"

namespace tarvimo::platform {
namespace fs = std::filesystem;

void set_env_default(const char* name, const char* value) {
  if (std::getenv(name) == nullptr) _putenv_s(name, value);
}

uint64_t process_id() { return GetCurrentProcessId(); }

std::optional<std::tm> local_time(std::time_t seconds) {
  std::tm local{};
  if (localtime_s(&local, &seconds) != 0) return std::nullopt;
  return local;
}

fs::path executable_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fs::current_path();
    if (n < buffer.size()) return fs::path(buffer.substr(0, n)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

// Windows has no access(2) that tells the truth about ACLs: a probe file
// created and removed again is the only sure answer.
bool is_writable_dir(const fs::path& dir) {
  const std::wstring probe = native_path(dir / ".tarvimo_write_probe");
  const HANDLE handle = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

fs::path user_data_dir() {
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  return fs::path(appdata != nullptr && *appdata != L'\0' ? appdata : L".") / "Tarvimo";
}

std::vector<std::string> utf8_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; wide != nullptr && i < count; ++i) {
    const std::u8string text = fs::path(wide[i]).u8string();
    arguments.emplace_back(text.begin(), text.end());
  }
  LocalFree(wide);
  return arguments;
}

void use_utf8_console() { SetConsoleOutputCP(CP_UTF8); }

// shcore.dll is loaded by name so that systems without it still start.
void use_system_dpi() {
  HMODULE shcore = LoadLibraryW(L"shcore.dll");
  if (shcore == nullptr) return;
  using SetAwareness = HRESULT(WINAPI*)(int);
  auto set = reinterpret_cast<SetAwareness>(
      reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
  if (set != nullptr) set(1);
}

bool use_native_ca_store() {
  const char* bundle = std::getenv("TARVIMO_CA_BUNDLE");
  return bundle == nullptr || *bundle == '\0';
}

}  // namespace tarvimo::platform
