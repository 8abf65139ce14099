/*
 * Decides which paths belong to one root and finds its changed photos, with or without change
 * events. enters() filters folders and takes() filters photos; watch() hands the folder filter to
 * the watcher, and photos_in() walks a folder with both. rescan() runs the real scan instead and
 * compares its signatures with those of the rescan before.
 */
#include "tarvimo_sync/watch/watched_root.h"

#include <system_error>

#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/scanner.h"

namespace tarvimo {
namespace fs = std::filesystem;

WatchedRoot::WatchedRoot(const std::string& root, const ExcludePatterns* exclude,
                         PhotoFormats formats)
    : name_(root), path_(scan_root(root)), exclude_(exclude), formats_(formats) {
  std::error_code ec;
  // Settled once, here: a path that is missing now yields false and counts as a folder from then
  // on.
  single_photo_ = fs::is_regular_file(path_, ec);
}

fs::path WatchedRoot::watched_folder() const { return single_photo_ ? path_.parent_path() : path_; }

platform::WatchResult WatchedRoot::watch(platform::FolderWatcher& watcher) const {
  if (single_photo_) return watcher.watch_tree(watched_folder(), nullptr);
  // The filter captures this, so the root must stay alive and in place while the watcher may call
  // it.
  return watcher.watch_tree(path_, [this](const fs::path& folder) { return enters(folder); });
}

bool WatchedRoot::on_network_file_system() const {
  return platform::on_network_file_system(watched_folder());
}

bool WatchedRoot::takes(const fs::path& path) const {
  if (single_photo_) return path == path_;
  // A file system root such as "/" is its own parent and is turned away here.
  return has_photo_extension(base_name(path), formats_) && path.parent_path() != path &&
         enters(path.parent_path()) && !left_out_below(path_, path, exclude_);
}

bool WatchedRoot::enters(const fs::path& folder) const {
  if (single_photo_) return false;
  const fs::path relative = folder.lexically_relative(path_);
  // For root /a/b, the folder /a/c gives "../c" and is outside, while /a/b itself gives "." and
  // passes.
  if (relative.empty() || *relative.begin() == "..") return false;
  return enters_folder(path_, folder, exclude_);
}

std::vector<fs::path> WatchedRoot::photos_in(const fs::path& folder) const {
  std::vector<fs::path> photos;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      if (it->is_symlink(type_ec) || !enters(it->path())) it.disable_recursion_pending();
      continue;
    }
    if (takes(it->path())) photos.push_back(it->path());
  }
  return photos;
}

std::vector<fs::path> WatchedRoot::rescan() {
  std::map<fs::path, std::string> now;
  std::error_code ec;
  // The scan's own line for a missing root belongs to a sync's log, not to
  // the quiet between syncs.
  if (fs::exists(path_, ec)) {
    scan_photos(
        {name_},
        [&](ScannedPhoto&& photo) { now.emplace(std::move(photo.path), photo.sig.value_or("")); },
        MIN_PHOTO_BYTES, formats_, nullptr, nullptr, exclude_);
  }
  std::vector<fs::path> changed;
  for (const auto& [path, sig] : now) {
    const auto before = signatures_.find(path);
    if (before == signatures_.end() || before->second != sig) changed.push_back(path);
  }
  // Deleted photos drop out unreported. A missing root empties the map, so after its return every
  // photo counts as new.
  signatures_ = std::move(now);
  return changed;
}

}  // namespace tarvimo
