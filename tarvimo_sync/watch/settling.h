// Settling: the changed photos a sync waits for. A sync may start once
// nothing under the roots was written for the settle time and every changed
// photo, looked at again then, still has the size and time it had at its
// last change; otherwise the settle time starts over. A photo still open
// for writing holds the sync back. Not thread-safe: its owner locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace tarvimo {

// What a look at a photo found: its size and its time of last write.
struct FileState {
  uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  bool operator==(const FileState&) const = default;
};

// The photo's present state; nullopt when it is gone or not a regular file.
std::optional<FileState> look_at(const std::filesystem::path& photo);

class Settling {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Settling(std::chrono::milliseconds settle) : settle_(settle) {}

  // A photo was finished (closed after writing, or moved in) at `now`, and
  // `state` is what a look at it found then (nullopt: gone already).
  void finished(const std::filesystem::path& photo, std::optional<FileState> state,
                Clock::time_point now);
  // A photo is being written and is still open.
  void writing(const std::filesystem::path& photo, Clock::time_point now);
  // Something else under the roots was touched: the quiet starts over.
  void touched(Clock::time_point now) { last_activity_ = now; }
  // Every photo must be looked at (events were lost, a root came back):
  // a sync of everything once it is quiet.
  void everything(Clock::time_point now) {
    everything_ = true;
    last_activity_ = now;
  }

  bool empty() const { return photos_.empty() && !everything_; }
  // When the photos are to be looked at again; nullopt when none wait.
  std::optional<Clock::time_point> deadline() const;
  // The photos to look at when the deadline has come.
  std::vector<std::filesystem::path> waiting() const;

  struct Settled {
    long photos = 0;          // still there and at least the minimum size
    bool everything = false;  // everything() was asked for
  };

  // Takes the looks at waiting() made from `looked_from` on, at the
  // deadline. When a photo changed since its last look, or is still open,
  // or anything was touched meanwhile, the settle time starts over (from
  // `now`) and the result is nullopt. Otherwise what waited is done with;
  // a result of no photo and not everything needs no sync.
  std::optional<Settled> confirm(
      const std::map<std::filesystem::path, std::optional<FileState>>& looks,
      Clock::time_point looked_from, Clock::time_point now, uintmax_t min_size);

 private:
  struct Photo {
    std::optional<FileState> state;
    bool open = false;
    Clock::time_point last_write;
  };

  std::chrono::milliseconds settle_;
  std::map<std::filesystem::path, Photo> photos_;
  bool everything_ = false;
  Clock::time_point last_activity_{};
};

}  // namespace tarvimo
