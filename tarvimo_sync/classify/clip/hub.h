// The model's files from the model hub, kept in the hub's own cache layout
// (<cache>/models--<org>--<name>/snapshots/<revision>/<file>, refs/main) so
// that a copy fetched once is used offline afterwards, and a copy fetched
// by other hub clients is found. A file appears in the cache only complete:
// it is downloaded beside it and renamed into place. Not thread-safe
// between concurrent fetches of the same model in one process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarvimo::clip {

inline constexpr const char* MODEL_ID = "openai/clip-vit-base-patch32";

// Kind of every error while fetching: no connection, an HTTP error status,
// a cut download, a file that cannot be written, offline without a copy.
inline constexpr const char* DOWNLOAD_ERROR = "DownloadError";

// Gives HF_ENDPOINT the mirror address (HF_MIRROR) when the variable is
// absent; a value already there, even an empty one, stays.
void give_hf_endpoint_default();

// The hub cache: $HF_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub.
std::filesystem::path hub_cache_dir();

// The snapshot folder that holds every file of `files` for `model_id`. When
// refs/main names a snapshot that has them all, no request is made;
// otherwise the missing files are fetched from
// $HF_ENDPOINT/<model_id>/resolve/main/<file>, in order, into the snapshot
// of the revision the hub names, and refs/main is written last. While
// `logged_file` downloads, a line "    下载模型 <n>%" marks every tenth.
// Throws Error of kind DownloadError.
std::filesystem::path fetch_snapshot(const std::string& model_id,
                                     const std::vector<std::string>& files,
                                     const std::string& logged_file);

}  // namespace tarvimo::clip
