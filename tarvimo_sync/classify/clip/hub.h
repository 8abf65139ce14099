// The model's files from the model hub, kept in the hub's own cache layout
// (<cache>/models--<org>--<name>/snapshots/<revision>/<file>, refs/main) so
// that a copy fetched once is used offline afterwards, and a copy fetched
// by other hub clients is found. A file appears in the snapshot only
// complete. While it downloads it grows in blobs/<etag>.incomplete under a
// lock in <cache>/.locks/, the names other hub clients use, so that a cut
// download resumes where it stopped, also one that another client began.
// Not thread-safe between concurrent fetches of the same model in one
// process; across processes the lock keeps two from writing one file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tarvimo_sync/classify/clip/hub_download.h"
#include "tarvimo_sync/run_settings.h"
#include "tarvimo_sync/stop_token.h"

namespace tarvimo::clip {

inline constexpr const char* MODEL_ID = "openai/clip-vit-base-patch32";

// Gives HF_ENDPOINT the mirror address (HF_MIRROR) when the variable is
// absent; a value already there, even an empty one, stays.
void give_hf_endpoint_default();

// The hub cache: $HF_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub.
std::filesystem::path hub_cache_dir();

// The snapshot folder that holds every file of `files` for `model_id`. When
// refs/main names a snapshot that has them all, no request is made;
// otherwise each missing file is asked about (HEAD) and fetched from
// $HF_ENDPOINT/<model_id>/resolve/main/<file>, in order, into the snapshot
// of the revision the hub names, and refs/main is written last. A file the
// hub names no ETag for cannot be resumed: its download starts over.
// While `watched_file` downloads, a line "    下载模型 <n>%" marks every
// tenth, and `activity` gets the reports of a DownloadMeter, the end report
// included. Throws Error of kind DownloadError, Interrupted when `stop`
// gets set (looked at about once a second).
std::filesystem::path fetch_snapshot(const std::string& model_id,
                                     const std::vector<std::string>& files,
                                     const std::string& watched_file,
                                     const ActivityCallback& activity = {},
                                     const StopToken* stop = nullptr);

}  // namespace tarvimo::clip
