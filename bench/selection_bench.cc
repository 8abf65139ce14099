// Selection of unchanged photos in "content" mode with a warm page cache,
// against the bare cost of reading and hashing the same 64 KiB prefixes one
// after another on one thread; then the same with the id cache, against a
// bare stat of every photo; then a whole run with nothing to do (a dry run
// over synced photos: progress file loaded, folders scanned, photos
// selected) with and without the id cache beside the progress file. Run by
// hand:
//   selection_bench [photos=20000] [folder] [photo bytes=70000] [peer tarvimo_sync]
// Without a folder the photos are made (and removed) in a temporary folder;
// with one, they are made there once and kept for later runs. With a peer
// executable (another build of the command line), the nothing-to-do run is
// also timed end to end, as a process, for both executables on the same
// progress file and id cache.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tarvimo_sync/id_cache.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/photo_identity.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/selection.h"
#include "tarvimo_sync/syncer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t PHOTO_BYTES = 70000;  // by default every photo larger than the hashed prefix
constexpr int ROUNDS = 5;

std::vector<fs::path> make_photos(const fs::path& folder, size_t count, size_t photo_bytes) {
  std::vector<fs::path> paths;
  std::mt19937_64 random(42);
  std::string bytes(photo_bytes, '\0');
  for (size_t i = 0; i < count; ++i) {
    const fs::path path =
        folder / ("d" + std::to_string(i / 1000)) / ("IMG_" + std::to_string(i) + ".jpg");
    paths.push_back(path);
    if (fs::exists(path)) continue;
    fs::create_directories(path.parent_path());
    for (size_t j = 0; j + 8 <= bytes.size(); j += 8) {
      const uint64_t word = random();
      std::memcpy(bytes.data() + j, &word, 8);
    }
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  return paths;
}

// The least any selection must do: open each photo, read its prefix, hash it.
size_t bare_hash(const std::vector<fs::path>& paths) {
  std::vector<char> buffer(65536);
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t checksum = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (const auto& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    const std::string size = std::to_string(::lseek(fd, 0, SEEK_END));
    ::close(fd);
    unsigned int length = 0;
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(got));
    EVP_DigestUpdate(ctx, size.data(), size.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    checksum += digest[0];
  }
  EVP_MD_CTX_free(ctx);
  return checksum;
}

// The least any check of unchanged photos must do: one stat per photo.
size_t bare_stat(const std::vector<fs::path>& paths) {
  size_t checksum = 0;
  struct stat info {};
  for (const auto& path : paths) {
    if (::stat(path.c_str(), &info) == 0) checksum += static_cast<size_t>(info.st_size);
  }
  return checksum;
}

// One whole dry run over `folder` with the progress file `state`; every
// photo is synced, so it ends with nothing to do.
long nothing_to_do_run(const fs::path& folder, const fs::path& state) {
  tarvimo::RunSettings settings;
  settings.dirs = {folder.string()};
  settings.classify = "off";
  settings.dry_run = true;
  settings.state_file = state.string();
  tarvimo::Syncer syncer(settings);
  return syncer.run().skip;
}

template <typename F>
double median_seconds(F&& work) {
  std::vector<double> times;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[ROUNDS / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::stoul(argv[1]) : 20000;
  const bool temporary = argc <= 2;
  const fs::path folder =
      temporary ? fs::temp_directory_path() / ("selection_bench_" + std::to_string(::getpid()))
                : fs::path(argv[2]);
  const size_t photo_bytes = argc > 3 ? std::stoul(argv[3]) : PHOTO_BYTES;
  const std::vector<fs::path> paths = make_photos(folder, count, photo_bytes);

  tarvimo::ProgressItems items;
  for (const auto& path : paths) {
    items.set_synced(tarvimo::content_id(path), *tarvimo::signature(path), "风景",
                     path.filename().string(), 1700000000);
  }
  bare_hash(paths);  // warms the cache

  size_t sink = 0;
  const double bare = median_seconds([&] { sink += bare_hash(paths); });
  long skipped = 0;
  const double selection = median_seconds(
      [&] { skipped = tarvimo::select_photos(paths, items, "content", false).skipped; });
  if (static_cast<size_t>(skipped) != count) std::fprintf(stderr, "not every photo skipped\n");

  std::printf("photos %zu, median of %d rounds (checksum %zu)\n", count, ROUNDS, sink % 10);
  std::printf("bare prefix hashing, one thread: %.3f s (%.0f photos/s)\n", bare, count / bare);
  std::printf("select_photos:                   %.3f s (%.0f photos/s)\n", selection,
              count / selection);
  std::printf("ratio select_photos / bare:      %.2f\n", selection / bare);

  tarvimo::IdCache ids;
  tarvimo::select_photos(paths, items, "content", false, nullptr, &ids);
  const double stats = median_seconds([&] { sink += bare_stat(paths); });
  const double cached = median_seconds([&] {
    skipped = tarvimo::select_photos(paths, items, "content", false, nullptr, &ids).skipped;
  });
  if (static_cast<size_t>(skipped) != count) std::fprintf(stderr, "not every photo skipped\n");
  std::printf("bare stat, one thread:           %.3f s\n", stats);
  std::printf("select_photos, warm id cache:    %.3f s (%.1fx faster than without)\n", cached,
              selection / cached);

  // Whole runs: the progress file and the id cache live beside the photos.
  tarvimo::set_log_sink([](const std::string&) {});
  const fs::path state = folder / "state.json";
  tarvimo::ProgressState saved = tarvimo::ProgressState::fresh();
  saved.items = std::move(items);
  tarvimo::save_state(state, saved);
  const fs::path cache = tarvimo::id_cache_path(state);
  const double load = median_seconds([&] { sink += tarvimo::load_state(state).items.size(); });
  const double uncached_run = median_seconds([&] {
    fs::remove(cache);
    skipped = nothing_to_do_run(folder, state);
  });
  const double cached_run = median_seconds([&] { skipped = nothing_to_do_run(folder, state); });
  if (static_cast<size_t>(skipped) != count) std::fprintf(stderr, "not every photo skipped\n");
  std::printf("loading the progress file:       %.3f s\n", load);
  std::printf("nothing-to-do run, no id cache:  %.3f s\n", uncached_run);
  std::printf("nothing-to-do run, warm id cache: %.3f s (%.1fx faster; %.2fx of stat + load)\n",
              cached_run, uncached_run / cached_run, cached_run / (stats + load));
  if (argc > 4) {
    const auto process_run = [&](const std::string& executable) {
      const std::string command = "'" + executable + "' --dry-run --classify off --state '" +
                                  state.string() + "' --dir '" + folder.string() + "' > /dev/null";
      return median_seconds([&] {
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "%s failed\n", command.c_str());
      });
    };
    const double ours = process_run(TARVIMO_CLI);
    const double peer = process_run(argv[4]);
    std::printf("nothing-to-do process, this build: %.3f s (%.2fx of stat + load)\n", ours,
                ours / (stats + load));
    std::printf("nothing-to-do process, peer:       %.3f s (%.2fx of stat + load)\n", peer,
                peer / (stats + load));
    std::printf("ratio peer / this build:           %.2f\n", peer / ours);
  }
  fs::remove(state);
  fs::remove(cache);
  fs::remove(state.string() + ".lock");
  if (temporary) fs::remove_all(folder);
  return 0;
}
