// One root of a watching session: which changed paths are its photos, how
// the folder watcher watches it, and the photos' signatures at its last
// rescan for a root that falls back to rescans. Immutable but for the
// signatures, which one thread at a time rescans.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tarvimo_sync/analysis/photo_header.h"
#include "tarvimo_sync/platform/folder_watcher.h"

namespace tarvimo {

class ExcludePatterns;

class WatchedRoot {
 public:
  // `exclude` must outlive the root.
  WatchedRoot(const std::string& root, const ExcludePatterns* exclude, PhotoFormats formats);

  // The root as the user gave it, for the notices.
  const std::string& name() const { return name_; }
  // The folder watched: the root folder, or the folder of a single photo.
  std::filesystem::path watched_folder() const;

  // Starts (or renews) the root's watch: the root folder with every folder
  // below that the scan enters, or the folder of a single photo alone.
  platform::WatchResult watch(platform::FolderWatcher& watcher) const;
  bool on_network_file_system() const;

  // Whether a scan of the root would take `path` as a photo, size aside.
  bool takes(const std::filesystem::path& path) const;
  // Whether `folder` lies below the root where a scan enters.
  bool enters(const std::filesystem::path& folder) const;
  // The photos a scan would take inside `folder` (entered), size aside.
  std::vector<std::filesystem::path> photos_in(const std::filesystem::path& folder) const;

  // Rescans the root and returns the photos that are new or changed since
  // the last rescan (all of them at the first); a root that is missing
  // has none. Prints nothing.
  std::vector<std::filesystem::path> rescan();

 private:
  std::string name_;
  std::filesystem::path path_;
  bool single_photo_;
  const ExcludePatterns* exclude_;
  PhotoFormats formats_;
  std::map<std::filesystem::path, std::string> signatures_;  // at the last rescan
};

}  // namespace tarvimo
