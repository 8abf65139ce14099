// HTTP transfers of the model hub's files with libcurl: what the hub says
// of a file (a HEAD request), and the file itself fetched into a partial
// file that a later attempt resumes with a Range request. Redirects (the
// hub sends large files to a file store) are followed. Thread-safe: every
// call has its own connection; two calls must not share a partial file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tarvimo_sync/stop_token.h"

namespace tarvimo::clip {

// Kind of every error while fetching: no connection, an HTTP error status,
// a cut download, a file that cannot be written, offline without a copy.
inline constexpr const char* DOWNLOAD_ERROR = "DownloadError";

// Throws Error of kind DownloadError with the user-facing head of every
// download failure and `detail`.
[[noreturn]] void fail_download(const std::string& detail);

// What the hub tells of one file, from the first reply that names each
// (the hub's own, before a redirect to a file store that names none).
struct RemoteFile {
  std::optional<std::string> commit;  // X-Repo-Commit
  // X-Linked-Etag, else ETag, without its weak mark and quotes: the
  // content's identity.
  std::optional<std::string> etag;
  long long size = -1;  // X-Linked-Size, else the last reply's length; -1 unknown
};

// Called with the bytes in the partial file and the file's size (-1 when
// unknown): once when the reply begins, with what an earlier attempt left,
// then as bytes arrive.
using TransferProgress = std::function<void(long long done, long long total)>;

// Asks the hub about `url` without fetching it. Throws Error of kind
// DownloadError when the hub cannot be reached or answers an error status;
// Interrupted when `stop` gets set.
RemoteFile probe_file(const std::string& url, const StopToken* stop);

// Fetches `url` into `partial`, which may hold the start of the same file
// from an earlier attempt: then only the rest is asked for. The reply must
// be the file `remote` describes: a range of another size or identity
// makes the partial file start over, and a server that ignores the range
// gets the whole file written from the start. On return `partial` holds
// the whole file, flushed to the disk. Throws Error of kind DownloadError
// when the transfer fails or ends short (`partial` keeps what arrived, for
// the next attempt), Interrupted when `stop` gets set (the same).
void download_file(const std::string& url, const RemoteFile& remote,
                   const std::filesystem::path& partial, const TransferProgress& progress,
                   const StopToken* stop);

}  // namespace tarvimo::clip
