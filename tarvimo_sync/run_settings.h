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
  ProgressCallback progress_cb;
  // The last line of a dry run's report: what to do for the real run. Each
  // front end names its own way; this is the command line's.
  std::string dry_run_hint = "（演练模式，没有真的上传。去掉 --dry-run 即可正式同步）";
};

}  // namespace tarvimo
