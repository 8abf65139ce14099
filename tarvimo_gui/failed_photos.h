// Which photos of a run failed, and why: the progress file keeps a failure
// item per local id without the photo's path, so the photos under the run's
// roots are matched back to those items. Only photos whose signature equals
// a failure item's are hashed, so the search costs a folder walk plus a few
// reads. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tarvimo_sync/progress_items.h"

namespace tarvimo::gui {

struct FailedPhoto {
  std::string path;    // as the scanner produced it, UTF-8
  std::string reason;  // the item's "err"
  bool operator==(const FailedPhoto&) const = default;
};

// The photos under `roots` (missing roots passed over silently) whose
// current progress item in `items` is a failure, in scan order. A rehearsal
// records only photos that cannot be read, so with `dry_run` other failure
// items, left by earlier runs, are not this run's and are left out.
std::vector<FailedPhoto> failed_photos(const std::vector<std::string>& roots,
                                       const ProgressItems& items, bool dry_run);

}  // namespace tarvimo::gui
