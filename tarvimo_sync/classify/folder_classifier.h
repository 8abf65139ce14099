// The folder-name tier: files a photo by keywords in the names of the
// folders that hold it, else in its whole path. Pure text work; it touches
// no file. Thread-safe.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tarvimo_sync/classify/categories.h"

namespace tarvimo {

// Keywords per category, in CATS order; the first is the category's own
// name. Latin keywords are lower case and act as stems (substring match).
extern const std::array<std::vector<std::string>, 8> FOLDER_HINT;

// (category, confidence): 1.0 when a folder name holds a keyword (the
// innermost such folder decides), 0.6 when only the whole path does, else
// ("纪实", 0.3).
std::pair<std::string, double> by_folder(const std::string& path);

}  // namespace tarvimo
