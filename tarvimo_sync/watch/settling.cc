/*
 * Tracks changed photos by path and judges from repeated looks whether they have come to rest.
 * finished() and writing() record events and restart the quiet period. Once deadline() has passed,
 * the owner looks at the paths from waiting() and hands the results to confirm(), which either
 * starts the period again or empties the map.
 */
#include "tarvimo_sync/watch/settling.h"

#include <system_error>
#include <utility>

namespace tarvimo {
namespace fs = std::filesystem;

std::optional<FileState> look_at(const fs::path& photo) {
  std::error_code ec;
  const fs::file_status status = fs::status(photo, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  FileState state;
  // The file can vanish between these calls, so an error in either one counts as gone.
  state.size = fs::file_size(photo, ec);
  if (ec) return std::nullopt;
  state.modified = fs::last_write_time(photo, ec);
  if (ec) return std::nullopt;
  return state;
}

void Settling::finished(const fs::path& photo, std::optional<FileState> state,
                        Clock::time_point now) {
  Photo& entry = photos_[photo];
  entry.state = state;
  entry.open = false;
  entry.last_write = now;
  last_activity_ = now;
}

void Settling::writing(const fs::path& photo, Clock::time_point now) {
  Photo& entry = photos_[photo];
  // The state stays as it was; for a new entry that is nullopt, so the first look at an existing
  // file differs and costs one more settle time.
  entry.open = true;
  entry.last_write = now;
  last_activity_ = now;
}

std::optional<Settling::Clock::time_point> Settling::deadline() const {
  if (empty()) return std::nullopt;
  return last_activity_ + settle_;
}

std::vector<fs::path> Settling::waiting() const {
  std::vector<fs::path> paths;
  for (const auto& [path, photo] : photos_) paths.push_back(path);
  return paths;
}

std::optional<Settling::Settled> Settling::confirm(
    const std::map<fs::path, std::optional<FileState>>& looks, Clock::time_point looked_from,
    Clock::time_point now, uintmax_t min_size) {
  // A writer that went quiet for as long as ten settle times without its
  // close being reported (events lost) no longer holds the sync back.
  const auto stale_open = settle_ * 10;
  bool steady = last_activity_ <= looked_from;
  for (auto& [path, photo] : photos_) {
    const auto look = looks.find(path);
    if (look == looks.end()) {
      steady = false;  // arrived after the looks were taken
      continue;
    }
    if (photo.open && now - photo.last_write < stale_open) steady = false;
    if (look->second != photo.state) {
      // Kept for the next confirm() to compare with, so a growing file passes only after two equal
      // looks.
      photo.state = look->second;
      steady = false;
    }
  }
  if (!steady) {
    last_activity_ = now;
    return std::nullopt;
  }
  Settled settled;
  settled.everything = std::exchange(everything_, false);
  for (const auto& [path, photo] : photos_) {
    if (photo.state && photo.state->size >= min_size) ++settled.photos;
  }
  photos_.clear();
  return settled;
}

}  // namespace tarvimo
