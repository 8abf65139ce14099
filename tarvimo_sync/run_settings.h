// The run settings record: what configures one run. Its keys are also those
// of the command line's config file. Both front ends build one and hand it
// to a new Syncer, which owns it for the whole run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tarvimo_sync/build_config.h"
#include "tarvimo_sync/json_style.h"

namespace tarvimo {

// Called on the run's thread after every batch with (done, total,
// "<done>/<total>"). A failure inside it is ignored.
using ProgressCallback = std::function<void(long done, long total, const std::string& text)>;

// A long wait of a run outside its batches, for a front end's status line:
// the model being fetched from the hub, or the service being waited for.
// Reported from the run's thread or a download's, possibly many times a
// second; a failure inside the callback is ignored.
struct RunActivity {
  enum class Kind {
    model_download,  // done/total: bytes fetched and in all (total 0: unknown)
    service_wait,    // done: seconds waited so far; total: the most it waits
    ended,           // the wait is over; the front end shows the run again
  };
  Kind kind = Kind::ended;
  std::string text;  // the Chinese line to show as it stands
  long long done = 0;
  long long total = 0;
};
using ActivityCallback = std::function<void(const RunActivity& activity)>;

struct RunSettings {
  std::string api = DEFAULT_API;
  std::vector<std::string> dirs;  // roots: folders and single photo files
  std::string username;
  std::string password;             // used only when dry_run is not set
  std::string classify = "auto";    // "auto", "clip", "folder", "off" or any text
  std::string id_mode = "content";  // "content"; any other text means name ids
  // A number or a text holding a whole number; checked when the uploads start.
  Json batch = 8;
  Json workers = 4;
  bool dry_run = false;
  bool force = false;
  std::string state_file;  // empty: the program directory's progress file
  // "standard": the seven photo extensions; "all" adds HEIF (HEIC, AVIF)
  // and JPEG XL. Any other text counts as "standard".
  std::string formats = "standard";
  // Glob patterns ("*", "?", "**") matched without regard to case against a
  // photo's path below its root, "/" between folders; a match is left out.
  std::vector<std::string> exclude;
  // For the command line's watching session, which a single run ignores:
  // keep watching after the run, and the seconds of quiet a sync waits for
  // (at least 1).
  bool watch = false;
  long settle_seconds = 30;
  ProgressCallback progress_cb;
  ActivityCallback activity_cb;
  // The last line of a dry run's report: what to do for the real run. Each
  // front end names its own way; this is the command line's.
  std::string dry_run_hint = "（演练模式，没有真的上传。去掉 --dry-run 即可正式同步）";
};

}  // namespace tarvimo
