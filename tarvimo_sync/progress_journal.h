// The progress journal: beside the progress file, "<progress file>.journal"
// takes each state item the moment a photo's task ends, one line each, so
// that a run killed at any moment loses at most the photos in flight. The
// progress file itself is rewritten only now and then; loading replays the
// journal over it.
//
// Each line is one compact JSON object {"id": <local id>, "item": <state
// item>} and ends in "\n". Lines are applied in order, each replacing its
// item whole; a line that does not end (a write cut short by a crash) or
// does not parse is passed over.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/progress_file.h"

namespace tarvimo {

// "<progress file>.journal".
std::filesystem::path journal_path(const std::filesystem::path& progress_file);

// Applies the journal at `path` to `state` (adding "items" when it lacks
// one); returns the number of lines applied. Cuts a torn last line off the
// file, so that later lines start on a line of their own. Nothing at `path`
// applies nothing. Throws OSError when the journal cannot be read.
size_t replay_journal(const std::filesystem::path& path, ProgressState& state);

// The writer of one run's journal. add() only queues a line, so that it can
// be called under the run's lock in the order the items change; write() puts
// the queued lines into the file from any thread, in that order, and makes
// them durable when the last fsync is a second old; sync() makes everything
// durable. The file is opened on the first line written.
class ProgressJournal {
 public:
  explicit ProgressJournal(std::filesystem::path path);
  ~ProgressJournal();
  ProgressJournal(const ProgressJournal&) = delete;
  ProgressJournal& operator=(const ProgressJournal&) = delete;

  void add(const std::string& local_id, const Json& item);

  // Never throws: a failure is kept for the next sync() to report.
  void write() noexcept;

  // Writes what is queued and flushes the file to the disk. Throws OSError
  // for this or any earlier failure of write().
  void sync();

  // Lines and bytes written since the journal was last removed (a replayed
  // journal's own lines count as written).
  size_t lines() const;
  size_t bytes() const;
  void count_replayed(size_t lines, size_t bytes);

  // Called once the progress file holds every item: drops the journal.
  // Throws OSError when it cannot be removed.
  void remove();

 private:
  void write_locked();
  void fsync_locked();

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::vector<std::string> pending_;
  platform::File file_;
  size_t lines_ = 0;
  size_t bytes_ = 0;
  bool dirty_ = false;  // written since the last fsync
  std::chrono::steady_clock::time_point last_sync_;
  std::optional<std::string> failure_;  // the first write() failure, as its OSError message
};

}  // namespace tarvimo
