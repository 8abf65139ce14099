#include "tarvimo_sync/run_progress.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/os_files.h"
#include "tarvimo_sync/paths.h"

namespace tarvimo {
namespace fs = std::filesystem;

namespace {

// Between the save's own failure and the journal that holds the progress.
constexpr const char* SAVE_FAILED = "  进度文件保存失败：";
constexpr const char* PROGRESS_KEPT_IN = "；进度已记在 ";
constexpr const char* MERGED_NEXT_RUN = "，下次运行会并入";
constexpr const char* SWITCH_HEAD = "      进度文件记录的是账号 ";
constexpr const char* SWITCH_NOW = " 的同步进度，本次账号是 ";
constexpr const char* SWITCH_BLANK = "，全部照片按未同步处理";
constexpr const char* SWITCH_RESTORED_HEAD = "，已从 ";
constexpr const char* SWITCH_RESTORED_TAIL = " 取回该账号此前的同步进度";
constexpr const char* SWITCH_KEPT_HEAD = "；本次记下第一张照片时，";
constexpr const char* SWITCH_KEPT_MID = " 的进度会另存到 ";

}  // namespace

RunProgress::RunProgress(const fs::path& state_path,
                         std::shared_ptr<const ClaimedProgressFile> claimed, StopToken* stop,
                         std::mutex& lock)
    : stop_(stop),
      lock_(lock),
      claim_(claimed ? std::move(claimed)
                     : std::make_shared<ClaimedProgressFile>(claim_progress_file(state_path))),
      progress_file_(*claim_),
      state_(load_state(progress_file_.path, stop)),
      journal_(journal_path(progress_file_.path)) {
  replay();
}

// The items of an earlier run that ended without writing the progress file
// come back from its journals.
void RunProgress::replay() {
  file_items_ = state_.items.size();
  const bool has_items = state_.has_items();
  journal_.count_replayed(replay_journals(progress_file_.path, state_));
  // A file kept aside as damaged, or never written, is written at the
  // closing, as is the state that the journals changed.
  file_current_ =
      has_items && journal_.lines() == 0 && file_kind(progress_file_.path) == FileKind::kRegular;
}

void RunProgress::adopt_run_account(const std::string& account) {
  AccountSwitch change = adopt_account(state_, account, progress_file_.path, stop_);
  if (change.previous) {
    std::string notice = SWITCH_HEAD + *change.previous + SWITCH_NOW + account;
    if (change.restored_from) {
      notice += SWITCH_RESTORED_HEAD + path_to_utf8(*change.restored_from) + SWITCH_RESTORED_TAIL;
    } else {
      notice += SWITCH_BLANK;
    }
    notice += SWITCH_KEPT_HEAD + *change.previous + SWITCH_KEPT_MID +
              path_to_utf8(account_file_path(progress_file_.path, *change.previous));
    log(notice);
  }
  std::lock_guard guard(lock_);
  file_current_ = file_current_ && !change.pending;
  account_change_ = std::move(change);
}

bool RunProgress::account_pending() {
  std::lock_guard guard(lock_);
  return account_change_.pending;
}

// Called between batches: a switch that could not be written when the
// first item came is tried again, and its failure ends the run.
void RunProgress::complete_account_switch() {
  std::lock_guard guard(lock_);
  if (account_change_.pending && !file_current_) write_account_switch();
}

// Called with the lock held, when the run's account has recorded its first
// item, which no journal holds yet: the progress file is written with it
// before any line goes to the journal. The journal left by the previous
// account's run is folded into the progress file first, so that no line
// of it is replayed over this account's state. On an upload thread this
// holds the others back once per switch.
void RunProgress::write_account_switch() {
  const bool journal_left = journal_.lines() > 0;
  if (journal_left && account_change_.previous_state) {
    journal_.sync();
    save_state(progress_file_.path, *account_change_.previous_state);
    journal_.remove();
  }
  tarvimo::complete_account_switch(progress_file_.path, state_, account_change_);
  // A file that named no account takes the journal's lines with the state;
  // replayed later, they would undo the newer items.
  if (journal_left && !account_change_.previous_state) journal_.remove();
  account_change_ = AccountSwitch{};
  file_items_ = state_.items.size();
  file_current_ = true;
}

void RunProgress::rewrite_when_due() {
  if (rewrite_.valid() && rewrite_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    wait_for_rewrite();
  }
  if (!rewrite_.valid() && !account_pending() &&
      journal_outgrew_file(journal_.lines(), journal_.bytes(), file_items_)) {
    start_rewrite();
  }
}

// Called between batches, when no task changes items. The progress file is
// written from a copy of the state on a thread of its own, so that the
// uploads go on meanwhile; their lines go to a new journal, and the retired
// one goes once the file holds everything it recorded.
void RunProgress::start_rewrite() {
  if (!journal_.retire()) {
    // The retired journal of a run that ended during its rewrite.
    rewrite_progress_file();
    return;
  }
  file_items_ = state_.items.size();
  rewrite_ = std::async(std::launch::async,
                        [this, text = dump_state(state_)]() -> std::optional<std::string> {
                          try {
                            save_state_text(progress_file_.path, text);
                            journal_.remove_retired();
                            return std::nullopt;
                          } catch (const std::exception& e) {
                            return e.what();
                          }
                        });
}

// Throws the rewrite's failure, which ends the run as a failed save does.
void RunProgress::wait_for_rewrite() {
  if (!rewrite_.valid()) return;
  if (const std::optional<std::string> failure = rewrite_.get()) throw Error(*failure, "OSError");
}

// Called between batches, when no task changes items. The journals go only
// once the file holds everything they recorded.
void RunProgress::rewrite_progress_file() {
  wait_for_rewrite();
  journal_.sync();
  save_state(progress_file_.path, state_);
  file_items_ = state_.items.size();
  journal_.remove();
  std::lock_guard guard(lock_);
  file_current_ = true;
}

// A save that fails while the journal holds every finished photo loses
// nothing (the next run folds the journal in), so the run still ends as
// done, with a warning.
std::optional<std::string> RunProgress::close() {
  std::optional<std::string> failure;
  try {
    // A run that changed nothing leaves the file as it is; one whose new
    // account recorded nothing leaves the previous account's file whole.
    if (!file_current_ && !account_pending()) {
      rewrite_progress_file();
    } else {
      wait_for_rewrite();
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    if (!journal_holds_everything()) throw;
    failure = e.what();
  }
  return failure;
}

void RunProgress::warn_unsaved(const std::string& failure) const {
  log(SAVE_FAILED + failure + PROGRESS_KEPT_IN + path_to_utf8(journal_path(progress_file_.path)) +
      MERGED_NEXT_RUN);
}

// A run that recorded nothing has no journal to point to, and a journal
// whose folder went away with the progress file is not where the next run
// looks.
bool RunProgress::journal_holds_everything() {
  try {
    journal_.sync();
  } catch (const std::exception&) {
    return false;
  }
  std::error_code error;
  return journal_.lines() > 0 && fs::is_regular_file(journal_path(progress_file_.path), error);
}

void RunProgress::set_item(const std::string& local_id, Json item) {
  state_.items.set(local_id, item);
  file_current_ = false;
  if (!account_change_.pending) {
    journal_.add(local_id, item);
    return;
  }
  try {
    write_account_switch();
  } catch (const std::exception&) {
    // The item stays in memory; the run tries again after the batch, and
    // that failure ends the run as a failed save does.
  }
}

}  // namespace tarvimo
