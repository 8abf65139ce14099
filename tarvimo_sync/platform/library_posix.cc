#include <dlfcn.h>

#include "tarvimo_sync/platform/library.h"

namespace tarvimo::platform {

void* open_library(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // RTLD_LOCAL keeps the library's symbols out of the process's namespace:
    // nothing else may bind to them by accident.
    if (void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
  }
  return nullptr;
}

void* library_symbol(void* library, const char* symbol) { return ::dlsym(library, symbol); }

}  // namespace tarvimo::platform
