// Helpers of the Windows side of the platform layer: the wide path handed
// to the system calls and the mapping of Windows errors to errno values.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tarvimo::platform {

// `path` as the wide-character calls take it: absolute, with "\"
// separators, and in the "\\?\" form when it is too long for MAX_PATH, so
// that deep folders work without the system's long-path setting.
std::wstring native_path(const std::filesystem::path& path);

// The errno value nearest to the Windows error `error`, in the generic
// category (a sharing violation reads as "Permission denied").
std::error_code from_windows_error(DWORD error);

inline std::error_code last_windows_error() { return from_windows_error(GetLastError()); }

}  // namespace tarvimo::platform
