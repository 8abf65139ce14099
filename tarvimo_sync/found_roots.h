// The photo folders a run found at its scan, remembered so that a folder
// that goes away during the uploads (moved, unplugged, unmounted) ends the
// run instead of failing every photo left in it. Thread-safe once made:
// first_gone() only looks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarvimo_sync/platform/files.h"

namespace tarvimo {

class FoundRoots {
 public:
  FoundRoots() = default;

  // The roots among `dirs` that are folders now; files and missing roots
  // are left out (the scan has told the user about those).
  static FoundRoots record(const std::vector<std::string>& dirs);

  // The first recorded root that is no longer the folder it was: gone, no
  // folder any more, or another one in its place (a mount point whose file
  // system was unmounted); as the absolute path the user gave. nullopt
  // while all are there.
  std::optional<std::filesystem::path> first_gone() const;

 private:
  struct Root {
    std::filesystem::path path;
    platform::FileStatus status;
  };
  std::vector<Root> roots_;
};

}  // namespace tarvimo
