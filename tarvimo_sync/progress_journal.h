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
//
// While the progress file is rewritten off the run's thread, the journal
// that the rewrite folds in is retired to "<progress file>.journal.old" and
// new lines start a fresh journal. Loading replays the retired journal
// before the current one, so at every moment the progress file and the
// journals on disk replay to every item made durable: replaying a retired
// journal over the file that already holds it changes nothing, because its
// last line for each photo is the item the file holds.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/progress_file.h"

namespace tarvimo {

// "<progress file>.journal".
std::filesystem::path journal_path(const std::filesystem::path& progress_file);

// "<progress file>.journal.old".
std::filesystem::path retired_journal_path(const std::filesystem::path& progress_file);

struct Replayed {
  size_t lines = 0;  // lines applied
  size_t bytes = 0;  // the journal's length once a torn last line is cut off
};

// Applies the journal at `path` to `state` (adding "items" when it lacks
// one). Cuts a torn last line off the file, so that later lines start on a
// line of their own. Nothing at `path` applies nothing. Throws OSError when
// the journal cannot be read.
Replayed replay_journal(const std::filesystem::path& path, ProgressState& state);

// Applies the retired journal, then the journal, of `progress_file`.
Replayed replay_journals(const std::filesystem::path& progress_file, ProgressState& state);

// Whether a journal of `lines` lines and `bytes` bytes is due to be folded
// into a progress file of `file_items` items before the run's end. Only once
// it holds more lines than the file has items, so that each rewrite at least
// doubles what the file holds and the rewrites before the run's end add up to
// less than twice the final file, however large the library (rewriting at a
// fixed fraction instead, say a quarter, writes about four times the final
// file in a first sync). And never under JOURNAL_FLOOR_BYTES (about 100,000
// photos), which replay in about a second, and only after a crash, since a
// run that ends folds its journal in: rewriting sooner would only rewrite
// small files often. A first sync of 80,000 photos thus writes its journal,
// its id cache and the final file, under three times the file's size.
bool journal_outgrew_file(size_t lines, size_t bytes, size_t file_items);
inline constexpr size_t JOURNAL_FLOOR_BYTES = 16 << 20;

// The writer of one run's journal. add() only queues a line, so that it can
// be called under the run's lock in the order the items change; write() puts
// the queued lines into the file from any thread, in that order, and makes
// them durable when the last fsync is a second old; sync() makes everything
// durable. The file is opened on the first line written. `path` is the
// journal's, and "<path>.old" the retired journal's.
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
  // for this or any earlier failure of write(). Every OSError of the writer
  // names the progress file the journal belongs to, which is the file the
  // user knows.
  void sync();

  // Lines and bytes written since the journal was last retired or removed
  // (a replayed journal's own lines count as written).
  size_t lines() const;
  size_t bytes() const;
  void count_replayed(const Replayed& replayed);

  // Makes everything durable and renames the journal to the retired
  // journal's name; later lines go to a new journal. Returns false, with
  // the journal kept, when a retired journal is still there. Throws OSError.
  bool retire();

  // Called once the progress file holds every item of the retired journal:
  // drops it. Touches nothing that the writing threads use, so it may run
  // on any thread. Throws OSError when it cannot be removed.
  void remove_retired() const;

  // Called once the progress file holds every item: drops the journal and
  // the retired one. Throws OSError when they cannot be removed.
  void remove();

 private:
  void write_locked();
  void fsync_locked();

  const std::filesystem::path path_;
  const std::filesystem::path retired_path_;
  const std::string write_attempt_;  // what its OSErrors say could not be done
  mutable std::mutex mutex_;
  std::vector<std::string> pending_;
  platform::File file_;
  size_t lines_ = 0;
  size_t bytes_ = 0;
  bool dirty_ = false;  // written since the last fsync
  // The file was opened (perhaps created, after its predecessor was
  // renamed aside) since the last fsync: its folder is flushed too.
  bool opened_ = false;
  std::chrono::steady_clock::time_point last_sync_;
  std::optional<Error> failure_;  // the first write() failure
};

}  // namespace tarvimo
