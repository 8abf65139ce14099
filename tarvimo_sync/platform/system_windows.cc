#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <bit>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "tarvimo_sync/platform/system.h"
#include "tarvimo_sync/platform/windows_paths.h"

namespace tarvimo::platform {
namespace fs = std::filesystem;
namespace {

// Invalid UTF-8 and lone surrogates become U+FFFD rather than failing.
std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string utf8_from_wide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

}  // namespace

// Through the wide environment, which the CRT passes on to the system's and
// to its narrow copy: _putenv_s would read `value` in the ANSI code page.
void set_env_default(const char* name, const char* value) {
  const std::wstring wide_name = wide_from_utf8(name);
  if (_wgetenv(wide_name.c_str()) == nullptr) {
    _wputenv_s(wide_name.c_str(), wide_from_utf8(value).c_str());
  }
}

std::optional<std::string> environment_variable(const char* name) {
  const wchar_t* value = _wgetenv(wide_from_utf8(name).c_str());
  if (value == nullptr) return std::nullopt;
  return utf8_from_wide(value);
}

uint64_t process_id() { return GetCurrentProcessId(); }

std::optional<std::tm> local_time(std::time_t seconds) {
  std::tm local{};
  if (localtime_s(&local, &seconds) != 0) return std::nullopt;
  return local;
}

unsigned usable_processors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // A process spread over several processor groups reports an empty mask.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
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
// The Windows heap gives back whole free segments by itself.
void release_free_memory() {}

void use_system_dpi() {
  HMODULE shcore = LoadLibraryW(L"shcore.dll");
  if (shcore == nullptr) return;
  using SetAwareness = HRESULT(WINAPI*)(int);
  auto set = reinterpret_cast<SetAwareness>(
      reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
  if (set != nullptr) set(1);
}

bool use_native_ca_store() {
  const std::optional<std::string> bundle = environment_variable("TARVIMO_CA_BUNDLE");
  return !bundle || bundle->empty();
}

}  // namespace tarvimo::platform
