// Stage 2's selection: local ids and signatures of every scanned path, and
// the skip rule against the progress file's items. Reads the files on a few
// threads of its own; the result always keeps scan order. Thread-safe as
// long as `items` is not written meanwhile.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tarvimo_sync/progress_items.h"
#include "tarvimo_sync/scanner.h"

namespace tarvimo {

// One photo that needs work.
struct WorkItem {
  std::string local_id;
  std::filesystem::path path;
  std::string sig;
};

struct Selection {
  std::vector<WorkItem> work;  // scan order
  long skipped = 0;
  // One per skipped photo, in scan order: its stored "category", or "纪实"
  // when the item has none or it is not text.
  std::vector<std::string> skipped_categories;
};

class IdCache;
class StopToken;

// Works out the local id and signature of every path (a path whose signature
// cannot be read is dropped silently) and applies the skip rule. Looks at
// `stop` between files and throws Interrupted when it is set.
//
// In "content" mode with `ids`, an unchanged path takes its id from the
// cache without being read (not with `force`), and every id worked out by
// reading a file whose signature held still meanwhile is remembered in it.
// The cache changes how fast photos are identified, never which are selected.
Selection select_photos(const std::vector<std::filesystem::path>& paths, const ProgressItems& items,
                        const std::string& id_mode, bool force, const StopToken* stop = nullptr,
                        IdCache* ids = nullptr);

// select_photos over what the scan produced: a photo's signature from the
// scan stands for the one select_photos would take before identifying it
// (where the scan took none, it is taken here). A photo read for its id is
// still looked up again after the reading, as above.
Selection select_scanned(const std::vector<ScannedPhoto>& photos, const ProgressItems& items,
                         const std::string& id_mode, bool force, const StopToken* stop = nullptr,
                         IdCache* ids = nullptr);

}  // namespace tarvimo
