// RunProgress keeps one run's progress file: it claims and loads the file,
// replays the journals an earlier run left, records each finished photo's
// state item in the journal, rewrites the file now and then on a thread of
// its own while the uploads go on, carries out a switch to the run's
// account, and saves the file at the closing.
//
// Thread-safety: the run's one lock, handed to the constructor, guards the
// state's items, whether the file holds exactly the state, and the account
// switch; the run's own counters share it, so that a photo's count and its
// item change together. set_item() expects the caller to hold that lock and
// only queues the item's journal line, which write_journal() then writes
// without it; the one file access under the lock is the account switch,
// written with the run's first item (or retried between batches). The
// other methods take the lock themselves where they need it. Apart from
// set_item() and write_journal(), which the upload threads call, every
// method is called on the run's thread between batches, when no task
// changes items.
#pragma once

#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/progress_accounts.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/progress_journal.h"
#include "tarvimo_sync/stop_token.h"

namespace tarvimo {

class RunProgress {
 public:
  // Claims the progress file at `state_path` unless `claimed` is a claim of
  // it the caller holds, loads it and replays its journals. Throws as
  // claim_progress_file and load_state do; Interrupted once `stop` is set.
  RunProgress(const std::filesystem::path& state_path,
              std::shared_ptr<const ClaimedProgressFile> claimed, StopToken* stop,
              std::mutex& lock);
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  const std::filesystem::path& path() const { return progress_file_.path; }
  const ProgressItems& items() const { return state_.items; }
  void ensure_items() { state_.ensure_items(); }

  // Makes `account` the one whose progress the file keeps, logging a switch
  // from another account.
  void adopt_run_account(const std::string& account);
  bool account_pending();
  // A switch that could not be written when the first item came is tried
  // again; its failure ends the run.
  void complete_account_switch();

  // Replaces a state item whole, never merged. Called with the lock held.
  void set_item(const std::string& local_id, Json item);

  void write_journal() { journal_.write(); }
  void sync_journal() { journal_.sync(); }

  // Collects a finished rewrite (throwing its failure) and starts a new one
  // once the journal has outgrown the file.
  void rewrite_when_due();

  // Saves the file at the closing. Returns the failure of a save that lost
  // nothing because the journal holds every finished photo; any other
  // failure is thrown.
  std::optional<std::string> close();
  // The warning for a failed save that close() returned.
  void warn_unsaved(const std::string& failure) const;

 private:
  void replay();
  void write_account_switch();
  void start_rewrite();
  void wait_for_rewrite();
  void rewrite_progress_file();
  bool journal_holds_everything();

  StopToken* const stop_;
  std::mutex& lock_;
  // Held, and so locked, for the whole run at least.
  std::shared_ptr<const ClaimedProgressFile> claim_;
  const ClaimedProgressFile& progress_file_;
  ProgressState state_;
  // Every item change since the progress file was last written; the file
  // on disk holds `file_items_` items.
  ProgressJournal journal_;
  size_t file_items_ = 0;
  // The progress file holds exactly `state_`; guarded by `lock_`.
  bool file_current_ = false;
  // The account the run took over whose file still names another; guarded
  // by `lock_`.
  AccountSwitch account_change_;
  // The rewrite of the progress file under way on a thread of its own: its
  // failure message, or nothing. Last, so that it is waited for before
  // anything it uses goes.
  std::future<std::optional<std::string>> rewrite_;
};

}  // namespace tarvimo
