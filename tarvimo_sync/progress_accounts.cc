/*
 * Changes the account a progress state belongs to in two steps: adopt_account rearranges states in
 * memory and only reads from disk, and complete_account_switch later does the writing. The
 * AccountSwitch passed between them carries the displaced state and the path the new one came
 * from. Account names are stored and compared as compact JSON text, but a text name is hashed
 * without its quotes to form the file name.
 */
#include "tarvimo_sync/progress_accounts.h"

#include <openssl/evp.h>

#include <cstdio>
#include <new>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/os_files.h"
#include "tarvimo_sync/service_address.h"

namespace tarvimo {
namespace fs = std::filesystem;
namespace {

constexpr size_t ACCOUNT_DIGITS = 12;

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char pair[3];
    // Two digits for each byte, so 10 gives "0a" and the 32-byte digest 64 characters.
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string quoted(const std::string& text) {
  std::string out;
  append_compact_string(out, text);
  return out;
}

// The account a member's compact text names: the text itself for a JSON
// text, else the member's JSON.
std::string account_of(const std::string& member) {
  if (!member.starts_with('"')) return member;
  return parse_json(member).get<std::string>();
}

}  // namespace

std::string account_name(const std::string& username, const std::string& api) {
  return username + "@" + origin_of(api);
}

fs::path account_file_path(const fs::path& progress_file, const std::string& account) {
  fs::path path = progress_file;
  path += ".account-" + sha256_hex(account).substr(0, ACCOUNT_DIGITS);
  return path;
}

AccountSwitch adopt_account(ProgressState& state, const std::string& account,
                            const fs::path& progress_file, const StopToken* stop) {
  const std::string named = quoted(account);
  const std::string* current = state.top.find("account");
  if (current != nullptr && *current == named) return {};
  // "account" is placed after "items" below, so that key has to exist first.
  state.ensure_items();
  AccountSwitch change;
  change.pending = true;
  if (current == nullptr) {
    state.top.insert_after("items", "account", named);
    return change;
  }
  // Read before the move below, since `current` points into `state`.
  change.previous = account_of(*current);
  change.previous_state = std::move(state);
  const fs::path own_file = account_file_path(progress_file, account);
  if (own_file_kind(own_file) == FileKind::kRegular) change.restored_from = own_file;
  state = change.restored_from ? load_state(own_file, stop) : ProgressState::fresh();
  state.ensure_items();
  if (state.top.contains("account")) {
    state.top.set("account", named);
  } else {
    state.top.insert_after("items", "account", named);
  }
  return change;
}

void complete_account_switch(const fs::path& progress_file, const ProgressState& state,
                             const AccountSwitch& change) {
  // Until the progress file is overwritten it holds the previous account's state, so that state is
  // saved elsewhere first; the restored file goes last, once its content is in the progress file.
  // When the state named no account before, there is nothing to keep or remove and only the middle
  // step runs.
  if (change.previous_state) {
    save_state(account_file_path(progress_file, *change.previous), *change.previous_state);
  }
  save_state(progress_file, state);
  if (change.restored_from) {
    const std::error_code error = platform::remove_file(*change.restored_from);
    if (error && error != std::errc::no_such_file_or_directory) {
      throw_os_error(error, quoted_path(*change.restored_from));
    }
  }
}

}  // namespace tarvimo
