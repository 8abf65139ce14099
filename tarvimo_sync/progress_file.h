// The progress file: one state item per local id, saying what a photo's last
// sync achieved. A run claims the file first (one run per file), loads it
// once, and saves it by replacing it atomically through a temporary file
// of its own. A damaged file is kept aside, never silently discarded.
// Stateless functions; callers serialise the saves of one file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/os_files.h"
#include "tarvimo_sync/progress_items.h"

namespace tarvimo {

class StopToken;

inline constexpr const char* STATE_FILE = ".tarvimo_sync_state.json";

// What an OSError about the progress file, or about a file beside it that
// belongs to it (its lock, temporaries and journals), says could not be
// done; the progress file's path follows.
inline constexpr const char* PROGRESS_FILE_READ_ATTEMPT = "无法读取进度文件 ";
inline constexpr const char* PROGRESS_FILE_WRITE_ATTEMPT = "无法写入进度文件 ";

// A progress file claimed for one run: no other run can use it until `lock`
// is dropped.
struct ClaimedProgressFile {
  std::filesystem::path path;  // the given path, a symbolic link resolved
  std::unique_ptr<FileLock> lock;
};

// The top-level members of a progress state other than its items, in
// their order, each held as its compact text and found by name in constant
// time, so that a file of 400,000 members loads in linear time and a large
// member costs its text, not a document tree.
class TopMembers {
 public:
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The member's compact text; nullptr when there is none.
  const std::string* find(std::string_view name) const;
  // Replaces the member's text in its place, or adds it last.
  void set(std::string_view name, std::string text);
  // Adds the member right after `after` (last when there is no `after`).
  void insert_after(std::string_view after, std::string_view name, std::string text);
  size_t size() const { return members_.size(); }
  const std::vector<std::pair<std::string, std::string>>& members() const { return members_; }

 private:
  void reindex();

  std::vector<std::pair<std::string, std::string>> members_;
  std::unordered_map<std::string, size_t> index_;
};

// A progress state in memory: the file's top-level members in their order,
// and its items kept apart in their own table.
struct ProgressState {
  // Every top-level member; "items", when the state has it, holds an empty
  // text here and its value is `items`.
  TopMembers top;
  ProgressItems items;

  bool has_items() const { return top.contains("items"); }
  // Gives a state without "items" an empty one, last.
  void ensure_items();

  // {"version": "1.0.1", "items": {}}, the state a run creates.
  static ProgressState fresh();
  // The state of a parsed document whose top level and "items" are objects.
  static ProgressState from_json(const Json& state);
  Json to_json() const;
};

// The whole state on one line, as the progress file holds it.
std::string dump_state(const ProgressState& state);

// Claims the progress file at `path` before a run touches anything: what is
// there must be a regular file (a symbolic link to one is resolved, so that
// saves replace its target), the lock "<path>.lock" beside it must be free,
// and its folder must take a new file. Its companions are then made safe to
// use: anything that is not a regular file at the name of the lock, the
// journals, the id cache, an account file or a temporary file of ours (a
// symbolic link, a folder, a fifo) is renamed aside to
// "<name>.broken-<YYYYmmdd-HHMMSS>" with one line each, never followed; and
// regular files named like the temporaries that saves of the progress
// file, its id cache and its account files make ("<name>.<8 letters or
// digits>.tmp"), left by a run that was killed, are removed. Throws Error
// with the user-facing message when another run holds the file or it is
// not a regular file, OSError (naming the progress file, whatever file
// beside it failed) when the folder refuses a new file or a companion
// cannot be renamed or removed. Changes nothing but the lock file
// and what is set aside when it throws.
ClaimedProgressFile claim_progress_file(const std::filesystem::path& path);

// The progress state at `path`:
// - nothing there: a fresh state {"version": "1.0.1", "items": {}};
// - a damaged file (not strict UTF-8 JSON, a NUL byte, a top-level member
//   nested deeper than kMaxJsonDepth, or its top level or its "items" not
//   an object): the file is renamed aside to "<name>.broken-<YYYYmmdd-
//   HHMMSS>" (with "-2", "-3"... when that name is taken), one line says
//   so, and the state is fresh;
// - otherwise the parsed state, exactly as an ordered DOM parser would build
//   it (a repeated key keeps its first place and its last value); one
//   without "items" keeps lacking it (the run adds one). An item that no
//   run could have written (past ITEM_LIMITS) is left out while it is read,
//   and one line counts such items.
// The file is read by a streaming parser straight into the items table and
// the members' texts, so no document tree of the whole file is ever built:
// loading takes time linear in the file's size, and memory a small multiple
// of it.
// Throws OSError when the file exists but cannot be read (or a damaged
// file cannot be renamed aside), and Interrupted
// when `stop` gets set while loading.
ProgressState load_state(const std::filesystem::path& path, const StopToken* stop = nullptr);

// Writes `state` on one line to a new temporary file beside `path`, flushes
// it to the disk and renames it over `path`. Never creates the folder and
// never writes through a file or link planted beside `path`. Throws OSError
// naming `path` (not its temporary) on failure, with the file at `path`
// left as it was and no temporary file left behind.
void save_state(const std::filesystem::path& path, const ProgressState& state);

// save_state for a state already turned into text by dump_state, so that a
// copy of the state can be written while the run goes on changing it.
void save_state_text(const std::filesystem::path& path, const std::string& text);

// Whether a photo is skipped: `items` holds a non-empty object under
// `local_id` whose "sig" equals `sig` and whose "ok" is true, and `force` is
// not set. An item that is not an object counts as absent.
bool should_skip(const ProgressItems& items, const std::string& local_id, const std::string& sig,
                 bool force);

}  // namespace tarvimo
