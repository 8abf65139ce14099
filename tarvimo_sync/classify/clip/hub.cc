#include "tarvimo_sync/classify/clip/hub.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "tarvimo_sync/build_config.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/platform/system.h"
#include "tarvimo_sync/text.h"
#include "tarvimo_sync/version.h"

namespace tarvimo::clip {
namespace {

namespace fs = std::filesystem;

constexpr const char* PROGRESS_HEAD = "    下载模型 ";

[[noreturn]] void fail(const std::string& detail) {
  throw Error("模型下载失败：" + detail, DOWNLOAD_ERROR);
}

std::optional<std::string> env(const char* name) { return platform::environment_variable(name); }

bool offline() {
  const auto value = env("HF_HUB_OFFLINE");
  return value && (*value == "1" || to_lower(*value) == "true" || to_lower(*value) == "yes");
}

// A revision becomes a folder name, so only plain names pass; anything
// else (a path, an empty value) is filed under "main".
std::string safe_revision(std::string value) {
  if (value.starts_with("W/")) value.erase(0, 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  const bool plain = !value.empty() && value.size() <= 128 && value != "." && value != ".." &&
                     value.find_first_not_of(
                         "0123456789abcdefghijklmnopqrstuvwxyz"
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ._-") == std::string::npos;
  return plain ? value : "main";
}

std::optional<std::string> read_ref(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  line = trim(line);
  if (safe_revision(line) != line) return std::nullopt;
  return line;
}

bool has_all(const fs::path& snapshot, const std::vector<std::string>& files) {
  std::error_code ec;
  for (const auto& file : files) {
    if (!fs::is_regular_file(snapshot / file, ec)) return false;
  }
  return true;
}

// Puts `temporary` in the place of `path`, replacing what is there.
void replace(const fs::path& temporary, const fs::path& path) {
  if (const std::error_code error = platform::replace_file(temporary, path)) {
    throw fs::filesystem_error("cannot replace", temporary, path, error);
  }
}

// A file written beside its destination and renamed over it once complete
// and on disk, so that a reader sees the old state or the new, never half.
void write_atomically(const fs::path& path, const std::string& text) {
  fs::path temporary = path;
  temporary += ".tmp" + std::to_string(platform::process_id());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) fail("cannot write " + path_to_utf8(temporary));
  }
  replace(temporary, path);
}

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Download {
  platform::File out;
  bool write_failed = false;
  bool log_progress = false;
  curl_off_t expected = -1;  // Content-Length of the current reply
  curl_off_t received = 0;
  int logged_tenths = 0;
  std::optional<std::string> repo_commit;
  std::optional<std::string> etag;
};

// Headers of every reply on the way, redirects included: the revision comes
// from the first reply that names one (the hub's own, before a redirect to
// a file store), the length from the last.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  const std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (line.starts_with("HTTP/")) {
    download->expected = -1;
  } else if (colon != std::string::npos) {
    const std::string name = to_lower(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (name == "x-repo-commit" && !download->repo_commit) download->repo_commit = value;
    if (name == "etag" && !download->etag) download->etag = value;
    if (name == "content-length") download->expected = std::strtoll(value.c_str(), nullptr, 10);
  }
  return size * count;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  const size_t bytes = size * count;
  if (download->out.write(std::string_view(data, bytes))) {
    download->write_failed = true;
    return 0;
  }
  download->received += static_cast<curl_off_t>(bytes);
  if (download->log_progress && download->expected > 0) {
    const auto tenths =
        static_cast<int>(std::min<curl_off_t>(10, download->received * 10 / download->expected));
    while (download->logged_tenths < tenths) {
      ++download->logged_tenths;
      log(PROGRESS_HEAD + std::to_string(download->logged_tenths * 10) + "%");
    }
  }
  return bytes;
}

// Fetches `url` into `temporary`; the caller renames it into place. Gives
// the revision the hub named, or "main".
std::string download(const std::string& url, const fs::path& temporary, bool log_progress) {
  init_curl();
  Download state;
  state.log_progress = log_progress;
  std::error_code ec;
  fs::remove(temporary, ec);  // left by a killed run whose process id was the same
  if (state.out.create_new(temporary)) fail("cannot write " + path_to_utf8(temporary));
  CURL* curl = curl_easy_init();
  if (curl == nullptr) fail("cannot start libcurl");
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends instead of hanging the run: under 1 byte/s for
  // a minute counts as cut.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  const std::string agent = std::string("TarvimoSync/") + VERSION;
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  if (platform::use_native_ca_store()) {
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // The data must be on disk before the rename makes it the model's file.
  const bool flushed = !state.out.flush_to_disk();
  const bool closed = !state.out.close();
  if (code != CURLE_OK) fail(url + ": " + (error[0] != '\0' ? error : curl_easy_strerror(code)));
  if (state.write_failed || !flushed || !closed) fail("cannot write " + path_to_utf8(temporary));
  if (state.expected >= 0 && state.received != state.expected) fail(url + ": cut short");
  return safe_revision(state.repo_commit.value_or(state.etag.value_or("main")));
}

}  // namespace

void give_hf_endpoint_default() { platform::set_env_default("HF_ENDPOINT", HF_MIRROR); }

fs::path hub_cache_dir() {
  if (const auto cache = env("HF_HUB_CACHE"); cache && !cache->empty())
    return path_from_utf8(*cache);
  if (const auto home = env("HF_HOME"); home && !home->empty())
    return path_from_utf8(*home) / "hub";
  if (const auto xdg = env("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    return path_from_utf8(*xdg) / "huggingface" / "hub";
  }
  const auto home = env("HOME").value_or(env("USERPROFILE").value_or("."));
  return path_from_utf8(home) / ".cache" / "huggingface" / "hub";
}

fs::path fetch_snapshot(const std::string& model_id, const std::vector<std::string>& files,
                        const std::string& logged_file) {
  std::string folder = "models--" + model_id;
  for (size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/'))
    folder.replace(at, 1, "--");
  const fs::path repo = hub_cache_dir() / folder;
  if (const auto revision = read_ref(repo / "refs" / "main")) {
    const fs::path snapshot = repo / "snapshots" / *revision;
    if (has_all(snapshot, files)) return snapshot;
  }
  if (offline()) fail("HF_HUB_OFFLINE is set and the model is not in the cache");

  std::string endpoint = env("HF_ENDPOINT").value_or(HF_MIRROR);
  while (endpoint.ends_with('/')) endpoint.pop_back();
  std::error_code ec;
  fs::create_directories(repo / "refs", ec);
  if (ec) fail("cannot create " + path_to_utf8(repo) + ": " + ec.message());

  std::optional<std::string> revision;
  for (const auto& file : files) {
    if (revision && fs::is_regular_file(repo / "snapshots" / *revision / file, ec)) continue;
    static std::atomic<unsigned> counter{0};
    const fs::path temporary = repo / (file + "." + std::to_string(platform::process_id()) + "-" +
                                       std::to_string(counter++) + ".incomplete");
    try {
      const std::string named = download(endpoint + "/" + model_id + "/resolve/main/" + file,
                                         temporary, file == logged_file);
      if (!revision) revision = named;
      const fs::path snapshot = repo / "snapshots" / *revision;
      fs::create_directories(snapshot);
      replace(temporary, snapshot / file);
    } catch (...) {
      fs::remove(temporary, ec);
      throw;
    }
  }
  if (!revision) fail("no file to fetch");
  write_atomically(repo / "refs" / "main", *revision);
  return repo / "snapshots" / *revision;
}

}  // namespace tarvimo::clip
