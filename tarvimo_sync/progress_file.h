// The progress file: one state item per local id, saying what a photo's last
// sync achieved. Loading never fails; saving replaces the file atomically
// through "<path>.tmp". Stateless functions; callers serialise saves.
#pragma once

#include <filesystem>
#include <string>

#include "tarvimo_sync/json_style.h"

namespace tarvimo {

inline constexpr const char* STATE_FILE = ".tarvimo_sync_state.json";

// The progress state at `path`. A fresh state {"version": "1.0.1", "items":
// {}} when the file is missing, cannot be read, is not strict UTF-8 JSON, or
// its top level or its "items" is not an object; no message either way. A
// loaded state without "items" keeps lacking it (the run adds one).
Json load_state(const std::filesystem::path& path);

// Writes `state` on one line to "<path>.tmp" (created or emptied), flushes it
// to the disk and renames it over `path`. Never creates the folder. Throws
// tarvimo::Error(<the platform's description>, "OSError") on failure, with
// the file at `path` left as it was.
void save_state(const std::filesystem::path& path, const Json& state);

// Whether a photo is skipped: `items` holds a non-empty object under
// `local_id` whose "sig" equals `sig` and whose "ok" is true, and `force` is
// not set. An item that is not an object counts as absent.
bool should_skip(const Json& items, const std::string& local_id, const std::string& sig,
                 bool force);

// The item half of the skip rule: `item` is a non-empty object whose "sig"
// equals `sig` and whose "ok" is JSON true.
bool is_synced_item(const Json& item, const std::string& sig);

}  // namespace tarvimo
