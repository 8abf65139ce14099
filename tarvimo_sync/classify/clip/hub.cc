#include "tarvimo_sync/classify/clip/hub.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "tarvimo_sync/build_config.h"
#include "tarvimo_sync/classify/clip/download_meter.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/platform/system.h"
#include "tarvimo_sync/text.h"

namespace tarvimo::clip {
namespace {

namespace fs = std::filesystem;

constexpr const char* PROGRESS_HEAD = "    下载模型 ";

std::optional<std::string> env(const char* name) { return platform::environment_variable(name); }

// "1" counts, and "true" or "yes" in any case; unset, empty or another word such as "on" means
// online.
bool offline() {
  const auto value = env("HF_HUB_OFFLINE");
  return value && (*value == "1" || to_lower(*value) == "true" || to_lower(*value) == "yes");
}

// A revision or an ETag becomes a file name, so only plain names pass,
// without an ETag's weak mark and quotes.
std::optional<std::string> plain_name(std::string value) {
  if (value.starts_with("W/")) value.erase(0, 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  const bool plain = !value.empty() && value.size() <= 128 && value != "." && value != ".." &&
                     value.find_first_not_of(
                         "0123456789abcdefghijklmnopqrstuvwxyz"
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ._-") == std::string::npos;
  if (!plain) return std::nullopt;
  return value;
}

// Anything but a plain name (a path, an empty value) is filed under "main".
std::string safe_revision(const std::string& value) { return plain_name(value).value_or("main"); }

std::optional<std::string> read_ref(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  line = trim(line);
  // A reference that safe_revision would alter is treated as absent: an empty line or ../x would
  // turn into "main", which differs from what was read, and the fetch goes on as if there were no
  // reference.
  if (safe_revision(line) != line) return std::nullopt;
  return line;
}

bool has_all(const fs::path& snapshot, const std::vector<std::string>& files) {
  std::error_code ec;
  for (const auto& file : files) {
    // The error_code form makes a missing or unreadable entry count as absent instead of throwing.
    // Symbolic links are followed, so a link to a regular file counts as present.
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
    if (!out.flush()) fail_download("cannot write " + path_to_utf8(temporary));
  }
  replace(temporary, path);
}

fs::path repo_folder(const std::string& model_id) {
  std::string folder = "models--" + model_id;
  for (size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/'))
    folder.replace(at, 1, "--");
  return folder;
}

// The log lines and activity reports of the watched file's download.
class WatchedProgress {
 public:
  WatchedProgress(const ActivityCallback& activity, long long size)
      : meter_(activity, size > 0 ? size : 0) {}

  void operator()(long long done, long long total) {
    if (total > 0) {
      const auto tenths = static_cast<int>(std::min<long long>(10, done * 10 / total));
      // A resumed download goes on from the tenth it had reached: the
      // attempt that fetched the earlier bytes logged their lines.
      if (logged_tenths_ < 0) logged_tenths_ = tenths;
      while (logged_tenths_ < tenths) {
        ++logged_tenths_;
        log(PROGRESS_HEAD + std::to_string(logged_tenths_ * 10) + "%");
      }
    }
    meter_.update(done, DownloadMeter::Clock::now());
  }

 private:
  DownloadMeter meter_;
  int logged_tenths_ = -1;
};

// A file the hub names no usable ETag for: fetched into a file of this
// attempt alone, gone when the attempt fails.
void fetch_unresumable(const std::string& url, const RemoteFile& remote, const fs::path& repo,
                       const fs::path& target, const TransferProgress& progress,
                       const StopToken* stop) {
  static std::atomic<unsigned> counter{0};
  const fs::path temporary =
      repo / (target.filename().string() + "." + std::to_string(platform::process_id()) + "-" +
              std::to_string(counter++) + ".incomplete");
  std::error_code ec;
  try {
    download_file(url, remote, temporary, progress, stop);
    replace(temporary, target);
  } catch (...) {
    fs::remove(temporary, ec);
    throw;
  }
}

// Fetches one file into `target`, its partial download kept for the next
// attempt when the hub names the content's ETag.
void fetch_file(const std::string& url, const RemoteFile& remote, const fs::path& cache,
                const fs::path& repo, const fs::path& target, const TransferProgress& progress,
                const StopToken* stop) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    fail_download("cannot create " + path_to_utf8(target.parent_path()) + ": " + ec.message());
  const std::optional<std::string> etag = remote.etag ? plain_name(*remote.etag) : std::nullopt;
  if (!etag) return fetch_unresumable(url, remote, repo, target, progress, stop);

  const fs::path locks = cache / ".locks" / repo.filename();
  // A folder that cannot be made fails the opening of the file in it,
  // with the message that names it.
  fs::create_directories(locks, ec);
  fs::create_directories(repo / "blobs", ec);
  platform::File lock;
  if (const std::error_code error = lock.open_lock_file(locks / (*etag + ".lock"))) {
    fail_download("cannot create " + path_to_utf8(locks) + ": " + error.message());
  }
  if (lock.try_lock())
    fail_download(target.filename().string() + " is being fetched by another program");
  const fs::path partial = repo / "blobs" / (*etag + ".incomplete");
  download_file(url, remote, partial, progress, stop);
  replace(partial, target);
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
  // With neither HOME nor USERPROFILE set, the cache lies under the working directory.
  const auto home = env("HOME").value_or(env("USERPROFILE").value_or("."));
  return path_from_utf8(home) / ".cache" / "huggingface" / "hub";
}

fs::path fetch_snapshot(const std::string& model_id, const std::vector<std::string>& files,
                        const std::string& watched_file, const ActivityCallback& activity,
                        const StopToken* stop) {
  const fs::path cache = hub_cache_dir();
  const fs::path repo = cache / repo_folder(model_id);
  if (const auto revision = read_ref(repo / "refs" / "main")) {
    const fs::path snapshot = repo / "snapshots" / *revision;
    if (has_all(snapshot, files)) return snapshot;
  }
  if (offline()) fail_download("HF_HUB_OFFLINE is set and the model is not in the cache");

  std::string endpoint = env("HF_ENDPOINT").value_or(HF_MIRROR);
  while (endpoint.ends_with('/')) endpoint.pop_back();
  std::error_code ec;
  fs::create_directories(repo / "refs", ec);
  if (ec) fail_download("cannot create " + path_to_utf8(repo) + ": " + ec.message());

  std::optional<std::string> revision;
  for (const auto& file : files) {
    if (revision && fs::is_regular_file(repo / "snapshots" / *revision / file, ec)) continue;
    const std::string url = endpoint + "/" + model_id + "/resolve/main/" + file;
    const RemoteFile remote = probe_file(url, stop);
    if (!revision) revision = safe_revision(remote.commit.value_or(remote.etag.value_or("main")));
    const fs::path target = repo / "snapshots" / *revision / file;
    // Left by an earlier attempt that fetched this file and then failed.
    if (fs::is_regular_file(target, ec)) continue;
    if (file != watched_file) {
      fetch_file(url, remote, cache, repo, target, {}, stop);
      continue;
    }
    WatchedProgress progress(activity, remote.size);
    fetch_file(url, remote, cache, repo, target, std::ref(progress), stop);
  }
  if (!revision) fail_download("no file to fetch");
  write_atomically(repo / "refs" / "main", *revision);
  return repo / "snapshots" / *revision;
}

}  // namespace tarvimo::clip
