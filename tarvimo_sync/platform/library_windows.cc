#include <windows.h>

#include "tarvimo_sync/platform/library.h"

namespace tarvimo::platform {

void* open_library(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // The names are plain ASCII DLL names, looked up on the DLL search path.
    if (HMODULE library = LoadLibraryA(name.c_str())) return reinterpret_cast<void*>(library);
  }
  return nullptr;
}

void* library_symbol(void* library, const char* symbol) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

}  // namespace tarvimo::platform
