// What the operating system does differently about the process: its
// environment, its folders, the local time, the console, and the system's
// certificate store. Thread-safe except set_env_default and
// use_utf8_console, which belong to the start of the process.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvimo::platform {

// Sets the environment variable `name` to `value` (UTF-8) unless it is
// already set (an empty value counts as set).
void set_env_default(const char* name, const char* value);

// The value of the environment variable `name` as UTF-8; nullopt when it is
// not set. On Windows read from the wide environment: the narrow one is in
// the ANSI code page, which cannot hold every user's folder name.
std::optional<std::string> environment_variable(const char* name);

// The process's id, for names unique among running processes.
uint64_t process_id();

// The broken-down local time of `seconds`; nullopt when it has none.
std::optional<std::tm> local_time(std::time_t seconds);

// How many processors the process may run on (its affinity mask), at least
// 1; the machine's count when the system does not say.
unsigned usable_processors();

// The folder of the running executable (the current folder when unknown).
std::filesystem::path executable_dir();

// Whether the current user may create files in `dir`.
bool is_writable_dir(const std::filesystem::path& dir);

// The per-user data folder of the program: $XDG_DATA_HOME/tarvimo or
// ~/.local/share/tarvimo; %APPDATA%\Tarvimo on Windows. Not created here.
std::filesystem::path user_data_dir();

// The command-line arguments after the program's name, as UTF-8: on Windows
// taken from the wide command line, since `argv` there is in the ANSI code
// page, which cannot hold every folder name.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes the console show UTF-8 output as text (Windows); nothing elsewhere.
void use_utf8_console();

// Marks the process system-DPI-aware before its first window (Windows);
// nothing elsewhere.
void use_system_dpi();

// Hands the heap's free memory back to the system (glibc keeps what a run
// freed for the next allocations); nothing where the allocator does so by
// itself. For a long-lived process between runs.
void release_free_memory();

// Whether HTTPS clients should trust the system's certificate store
// through CURLSSLOPT_NATIVE_CA rather than a bundle file: on Windows, where
// libcurl has no bundle of its own, unless TARVIMO_CA_BUNDLE names one.
bool use_native_ca_store();

}  // namespace tarvimo::platform
