#include "tarvimo_sync/classify/clip/hub_download.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/platform/system.h"
#include "tarvimo_sync/text.h"
#include "tarvimo_sync/version.h"

namespace tarvimo::clip {
namespace {

namespace fs = std::filesystem;

constexpr const char* FAILURE_HEAD = "模型下载失败：";

constexpr long HTTP_PARTIAL_CONTENT = 206;
constexpr long HTTP_RANGE_NOT_SATISFIABLE = 416;
constexpr long MAX_REDIRECTS = 10;

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string without_quotes(std::string value) {
  if (value.starts_with("W/")) value.erase(0, 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

// The headers of every reply on the way, redirects included.
struct Replies {
  long status = 0;  // of the last reply
  std::optional<std::string> commit;
  std::optional<std::string> linked_etag;
  std::optional<std::string> etag;
  long long linked_size = -1;
  long long length = -1;      // Content-Length of the last reply
  std::string content_range;  // of the last reply

  RemoteFile remote() const {
    RemoteFile file{commit, linked_etag ? linked_etag : etag, linked_size};
    if (file.etag) file.etag = without_quotes(*file.etag);
    if (file.size < 0) file.size = length;
    return file;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* replies = static_cast<Replies*>(user);
  const std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    replies->status =
        space == std::string::npos ? 0 : std::strtol(line.c_str() + space, nullptr, 10);
    replies->length = -1;
    replies->content_range.clear();
  } else if (colon != std::string::npos) {
    const std::string name = to_lower(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (name == "x-repo-commit" && !replies->commit) replies->commit = value;
    if (name == "x-linked-etag" && !replies->linked_etag) replies->linked_etag = value;
    if (name == "etag" && !replies->etag) replies->etag = value;
    if (name == "x-linked-size" && replies->linked_size < 0)
      replies->linked_size = std::strtoll(value.c_str(), nullptr, 10);
    if (name == "content-length") replies->length = std::strtoll(value.c_str(), nullptr, 10);
    if (name == "content-range") replies->content_range = value;
  }
  return size * count;
}

int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const StopToken*>(user);
  return stop != nullptr && stop->requested() ? 1 : 0;
}

// One request with what every transfer of the hub shares: redirects,
// time-outs, certificates, and the stop token looked at about once a second.
class Request {
 public:
  Request(const std::string& url, Replies& replies, const StopToken* stop)
      : url_(url), stop_(stop), curl_(curl_easy_init()) {
    if (curl_ == nullptr) fail_download("cannot start libcurl");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(curl_, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer ends instead of hanging the run: under 1 byte/s
    // for a minute counts as cut.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, agent_.c_str());
    if (platform::use_native_ca_store()) {
      curl_easy_setopt(curl_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &replies);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, stop);
  }
  ~Request() { curl_easy_cleanup(curl_); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  CURL* handle() { return curl_; }

  // Throws Interrupted when the stop token ended the transfer.
  CURLcode perform() {
    const CURLcode code = curl_easy_perform(curl_);
    if (stop_ != nullptr && stop_->requested()) throw Interrupted();
    return code;
  }

  [[noreturn]] void fail(CURLcode code) const {
    fail_download(url_ + ": " + (error_[0] != '\0' ? error_ : curl_easy_strerror(code)));
  }

 private:
  std::string url_;
  const StopToken* stop_;
  CURL* curl_;
  char error_[CURL_ERROR_SIZE] = "";
  const std::string agent_ = std::string("TarvimoSync/") + VERSION;
};

// "bytes <first>-<last>/<size>": whether the range starts at `offset` and
// belongs to a file of `size` bytes (any, when -1).
bool range_fits(const std::string& content_range, long long offset, long long size) {
  long long first = -1, last = -1, whole = -1;
  if (std::sscanf(content_range.c_str(), "bytes %lld-%lld/%lld", &first, &last, &whole) != 3)
    return false;
  return first == offset && (size < 0 || whole == size);
}

struct Transfer {
  fs::path partial;
  const RemoteFile* remote = nullptr;
  const TransferProgress* progress = nullptr;
  platform::File out;
  long long offset = 0;   // bytes in the partial file when the request went out
  long long written = 0;  // bytes written since
  Replies replies;
  bool body_started = false;
  bool stale = false;  // the reply is not the rest of the file in the partial
  bool write_failed = false;

  long long total() const {
    if (remote->size >= 0) return remote->size;
    return replies.length >= 0 ? offset + replies.length : -1;
  }
};

// Looks at the final reply before its first byte is written: a range must
// continue the partial file; a whole file replaces it.
bool start_body(Transfer& transfer) {
  transfer.body_started = true;
  const auto etag = transfer.replies.remote().etag;
  if (etag && transfer.remote->etag && *etag != *transfer.remote->etag) return false;
  if (transfer.replies.status == HTTP_PARTIAL_CONTENT) {
    return range_fits(transfer.replies.content_range, transfer.offset, transfer.remote->size);
  }
  if (transfer.offset == 0) return true;
  transfer.offset = 0;
  if (transfer.out.close() || platform::remove_file(transfer.partial) ||
      transfer.out.open_for_append(transfer.partial)) {
    transfer.write_failed = true;
  }
  return !transfer.write_failed;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!transfer->body_started) {
    if (!start_body(*transfer)) {
      transfer->stale = !transfer->write_failed;
      return 0;
    }
    if (*transfer->progress) (*transfer->progress)(transfer->offset, transfer->total());
  }
  if (transfer->out.write(std::string_view(data, bytes))) {
    transfer->write_failed = true;
    return 0;
  }
  transfer->written += static_cast<long long>(bytes);
  if (*transfer->progress) {
    (*transfer->progress)(transfer->offset + transfer->written, transfer->total());
  }
  return bytes;
}

// Whether the last attempt found the partial file stale; it is then gone.
bool download_once(const std::string& url, const RemoteFile& remote, const fs::path& partial,
                   const TransferProgress& progress, const StopToken* stop) {
  Transfer transfer;
  transfer.partial = partial;
  transfer.remote = &remote;
  transfer.progress = &progress;
  if (transfer.out.open_for_append(partial)) fail_download("cannot write " + path_to_utf8(partial));
  platform::FileStatus status;
  if (transfer.out.status(status)) fail_download("cannot read " + path_to_utf8(partial));
  transfer.offset = static_cast<long long>(status.size);
  // A partial file as long as the file or longer holds something else: no
  // range of the file continues it.
  if (remote.size >= 0 && transfer.offset >= remote.size && transfer.offset > 0) {
    transfer.out.close();
    platform::remove_file(partial);
    return true;
  }

  Request request(url, transfer.replies, stop);
  const std::string range = std::to_string(transfer.offset) + "-";
  if (transfer.offset > 0) curl_easy_setopt(request.handle(), CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(request.handle(), CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(request.handle(), CURLOPT_WRITEDATA, &transfer);
  const auto finish = [&] {
    // What arrived must be on the disk before a later attempt continues
    // it, and before the rename makes it the model's file.
    const bool flushed = !transfer.out.flush_to_disk();
    return !transfer.out.close() && flushed;
  };
  CURLcode code = CURLE_OK;
  try {
    code = request.perform();
  } catch (...) {
    finish();
    throw;
  }
  const bool on_disk = finish();
  // A partial file at least as long as the file, when its size was unknown.
  if (code == CURLE_HTTP_RETURNED_ERROR && transfer.offset > 0 &&
      transfer.replies.status == HTTP_RANGE_NOT_SATISFIABLE) {
    transfer.stale = true;
  }
  if (transfer.stale) {
    platform::remove_file(partial);
    return true;
  }
  if (code != CURLE_OK && !transfer.write_failed) request.fail(code);
  if (transfer.write_failed || !on_disk) fail_download("cannot write " + path_to_utf8(partial));
  const long long total = transfer.total();
  if (total >= 0 && transfer.offset + transfer.written != total) fail_download(url + ": cut short");
  return false;
}

}  // namespace

void fail_download(const std::string& detail) {
  throw Error(FAILURE_HEAD + detail, DOWNLOAD_ERROR);
}

RemoteFile probe_file(const std::string& url, const StopToken* stop) {
  init_curl();
  // The hub's redirect of a large file names it (X-Linked-*) and leads to
  // a store whose signed address may take GET alone, so a redirect is
  // followed only while it names nothing, as a renamed repository's.
  Replies replies;
  std::string at = url;
  for (int hop = 0; hop <= MAX_REDIRECTS; ++hop) {
    Request request(at, replies, stop);
    curl_easy_setopt(request.handle(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(request.handle(), CURLOPT_FOLLOWLOCATION, 0L);
    const CURLcode code = request.perform();
    if (code != CURLE_OK) request.fail(code);
    const char* next = nullptr;
    curl_easy_getinfo(request.handle(), CURLINFO_REDIRECT_URL, &next);
    const bool redirect = replies.status >= 300 && replies.status < 400 && next != nullptr;
    if (!redirect || replies.linked_etag) return replies.remote();
    at = next;
  }
  fail_download(url + ": too many redirects");
}

void download_file(const std::string& url, const RemoteFile& remote, const fs::path& partial,
                   const TransferProgress& progress, const StopToken* stop) {
  init_curl();
  // A stale partial file is gone after the first attempt, so the second
  // starts from nothing and cannot find one again.
  if (download_once(url, remote, partial, progress, stop) &&
      download_once(url, remote, partial, progress, stop)) {
    fail_download(url + ": the file changed while it was fetched");
  }
}

}  // namespace tarvimo::clip
