// Shared libraries opened while the process runs, for a dependency that
// costs something merely by being loaded (a math library that starts its
// threads at load) and is needed only by some runs. Thread-safe; a library
// once opened stays loaded until the process ends.
#pragma once

#include <string>
#include <vector>

namespace tarvimo::platform {

// The first of `names` (sonames on POSIX, DLL names on Windows) that the
// system's loader finds, opened; nullptr when none is found. Opening a
// library already loaded gives the same handle.
void* open_library(const std::vector<std::string>& names);

// The address of `symbol` in `library`, or nullptr when it has none.
void* library_symbol(void* library, const char* symbol);

}  // namespace tarvimo::platform
