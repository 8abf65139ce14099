// Whose archive the progress file describes, and the files that keep other
// accounts' progress beside it. The top-level "account" of the progress
// state names the account; when a run syncs to another one, the state it
// found is kept in "<progress file>.account-<first 12 hex digits of the
// SHA-256 of that account's text>" (the progress file's own layout), and the
// new account's own state, when such a file holds it, is taken back, so
// that switching accounts and back sends nothing twice. Stateless
// functions; the run's claim on the progress file covers these files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tarvimo_sync/progress_file.h"

namespace tarvimo {

class StopToken;

// The account a real run syncs to: "<user name>@<origin of the API base
// address>", e.g. "alice@https://tarvimo.example.com".
std::string account_name(const std::string& username, const std::string& api);

// "<progress file>.account-<first 12 hex digits of SHA-256 of `account`>".
std::filesystem::path account_file_path(const std::filesystem::path& progress_file,
                                        const std::string& account);

// What adopt_account did. Nothing on disk has changed yet: the progress
// file is rewritten only once the new account's first photo is recorded,
// so that a run that ends before that leaves every file as it was.
struct AccountSwitch {
  // The state now names the account where the progress file does not. The
  // file must be written, by complete_account_switch, before this account's
  // first item goes to the journal: the journal does not carry the
  // account, and a crash would leave this account's photos looking synced
  // for the account the file names.
  bool pending = false;
  // The account the state named before (its JSON text when it was not
  // text), and that state, to be kept in its account file.
  std::optional<std::string> previous;
  std::optional<ProgressState> previous_state;
  // The account file the new account's state came back from; none when it
  // starts blank.
  std::optional<std::filesystem::path> restored_from;
};

// Makes `state`, loaded from `progress_file`, the progress of `account`. A
// state without "account" belongs to whoever runs first: it gets "account"
// right after "items". A state that names another account (or a value that
// is not text) is moved into the result, and `state` becomes the state in
// this account's account file, or a fresh one. Throws OSError when the
// account file cannot be read, and Interrupted when `stop` gets set.
AccountSwitch adopt_account(ProgressState& state, const std::string& account,
                            const std::filesystem::path& progress_file,
                            const StopToken* stop = nullptr);

// Writes what `change` left pending: the previous account's state goes to
// its account file, then `state` to the progress file, and the account file
// it came back from is removed. Call it once the progress file holds every
// journalled item (fold the journal in first), so that no journal line of
// the previous account is left to be replayed over `state`. Each step
// replaces one file atomically, so a crash between two leaves every
// account's progress whole in one file or the other. Throws OSError.
void complete_account_switch(const std::filesystem::path& progress_file, const ProgressState& state,
                             const AccountSwitch& change);

}  // namespace tarvimo
