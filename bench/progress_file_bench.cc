// Saving a progress file of many items (default 100,000), timed side by side
// with Python's json.dump(..., ensure_ascii=False) of the same object, both
// writing "<path>.tmp", flushing it to the disk and renaming it over the file.
// Then loads it back; with a peer executable (another build of the command
// line), both command lines also load it in a process of their own (a dry
// run over an empty folder ends right after loading), timed with their peak
// memory by /usr/bin/time.
// Run by hand: progress_file_bench [items=100000] [peer tarvimo_sync]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tarvimo_sync/photo_identity.h"
#include "tarvimo_sync/progress_file.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifndef BENCH_SOURCE_DIR
#define BENCH_SOURCE_DIR "."
#endif

namespace {

// Odd, so that the sorted times have a true middle: index 3 of 0..6.
constexpr int ROUNDS = 7;

tarvimo::ProgressState make_state(size_t count) {
  tarvimo::ProgressState state = tarvimo::ProgressState::fresh();
  const char* categories[] = {"人像", "风景", "建筑", "纪实", "生态", "航拍", "夜景", "植物"};
  for (size_t i = 0; i < count; ++i) {
    const std::string id = tarvimo::sha1_hex(std::to_string(i));
    const std::string sig = std::to_string(3000000 + i) + ":1700000000";
    if (i % 50 == 0) {
      state.items.set_failed(id, sig, "读图失败:OSError");
      continue;
    }
    state.items.set_synced(id, sig, categories[i % 8], "旅行照片_" + std::to_string(i) + ".JPG",
                           static_cast<long long>(1700000000 + i));
  }
  return state;
}

// Seconds and peak resident kilobytes of `executable` loading `state`.
void time_load(const char* label, const std::string& executable, const fs::path& state,
               const fs::path& empty) {
  const std::string command = "/usr/bin/time -f '%e %U %S %M' '" + executable +
                              "' --dry-run --state '" + state.string() + "' --dir '" +
                              empty.string() + "' 2>&1 >/dev/null | tail -1";
  FILE* timed = ::popen(command.c_str(), "r");
  double seconds = 0;
  double user = 0;
  double system = 0;
  long kilobytes = 0;
  if (timed == nullptr ||
      std::fscanf(timed, "%lf %lf %lf %ld", &seconds, &user, &system, &kilobytes) != 4) {
    std::fprintf(stderr, "%s did not run\n", executable.c_str());
  }
  if (timed != nullptr) ::pclose(timed);
  // On a busy machine the processor time is the steadier figure.
  std::printf("%s loading in a process: %.2f s (processor %.2f s), peak %ld MB\n", label, seconds,
              user + system, kilobytes / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::stoul(argv[1]) : 100000;
  const fs::path folder =
      fs::temp_directory_path() / ("progress_file_bench_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path path = folder / tarvimo::STATE_FILE;

  const tarvimo::ProgressState state = make_state(count);
  std::vector<double> times;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto start = Clock::now();
    tarvimo::save_state(path, state);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  const double ours = times[ROUNDS / 2];

  const auto load_start = Clock::now();
  const tarvimo::ProgressState loaded = tarvimo::load_state(path);
  const double load = std::chrono::duration<double>(Clock::now() - load_start).count();
  if (tarvimo::dump_state(loaded) != tarvimo::dump_state(state)) {
    std::fprintf(stderr, "the saved state does not load back equal\n");
  }

  const std::string peer = std::string("/usr/bin/python3 ") + BENCH_SOURCE_DIR +
                           "/progress_file_bench.py '" + path.string() + "' " +
                           std::to_string(ROUNDS);
  std::printf("items %zu, file %ju bytes, median of %d saves\n", count,
              static_cast<uintmax_t>(fs::file_size(path)), ROUNDS);
  std::printf("save_state:  %.1f ms per save\n", ours * 1000);
  std::printf("load_state:  %.1f ms\n", load * 1000);
  std::fflush(stdout);
  FILE* python = ::popen(peer.c_str(), "r");
  double theirs = 0;
  double theirs_bare = 0;
  if (python == nullptr || std::fscanf(python, "%lf %lf", &theirs, &theirs_bare) != 2) {
    std::fprintf(stderr, "the Python peer did not answer\n");
  }
  if (python != nullptr) ::pclose(python);
  std::printf("python json.dump, same steps: %.1f ms per save (json.dump alone %.1f ms)\n",
              theirs * 1000, theirs_bare * 1000);
  std::printf("ratio python / save_state: %.2f\n", theirs / ours);
  if (argc > 2) {
    const fs::path empty = folder / "empty";
    fs::create_directory(empty);
    fs::copy_file(path, folder / "peer.json");
    time_load("this build", TARVIMO_CLI, path, empty);
    time_load("peer      ", argv[2], folder / "peer.json", empty);
  }
  fs::remove_all(folder);
  return 0;
}
