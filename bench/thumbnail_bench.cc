// make_thumb on the photos given: the median time per photo on one thread,
// the throughput of a number of threads sharing the photos as the upload
// pool does, and the process's peak memory. Run by hand, e.g. through
// bench/thumbnail_bench.sh, which sets the reference peers beside it.
//
//   thumbnail_bench [--repeat N] [--threads T] [--throughput-only] [--all-formats] photo...
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tarvimo_sync/analysis/image_component.h"
#include "tarvimo_sync/analysis/thumbnail.h"

namespace {

using Clock = std::chrono::steady_clock;

// --all-formats: HEIF and JPEG XL are opened too, as in an "all" run.
tarvimo::PhotoFormats formats = tarvimo::PhotoFormats::STANDARD;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void time_each(const std::vector<std::filesystem::path>& photos, int repeat) {
  for (const auto& photo : photos) {
    std::vector<double> times;
    size_t bytes = 0;
    for (int i = 0; i < repeat; ++i) {
      const auto start = Clock::now();
      bytes = tarvimo::make_thumb(photo, formats).bytes;
      times.push_back(milliseconds_since(start));
    }
    std::printf("%-28s %9.1f ms  %8zu bytes\n", photo.filename().c_str(), median(times), bytes);
  }
}

// Each thread takes the next photo until `rounds` passes over all of them
// are done: the same hand-over as the upload pool.
double photos_per_second(const std::vector<std::filesystem::path>& photos, int threads,
                         int rounds) {
  const size_t total = photos.size() * static_cast<size_t>(rounds);
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < total; i = next++)
        tarvimo::make_thumb(photos[i % photos.size()], formats);
    });
  }
  for (auto& thread : pool) thread.join();
  return static_cast<double>(total) / (milliseconds_since(start) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  int threads = 0;
  bool throughput_only = false;
  std::vector<std::filesystem::path> photos;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--all-formats") == 0) {
      formats = tarvimo::PhotoFormats::ALL;
    } else if (std::strcmp(argv[i], "--throughput-only") == 0) {
      throughput_only = true;
    } else {
      photos.emplace_back(argv[i]);
    }
  }
  if (photos.empty()) {
    std::fprintf(
        stderr,
        "usage: thumbnail_bench [--repeat N] [--threads T] [--throughput-only] [--all-formats] "
        "photo...\n");
    return 2;
  }
  tarvimo::init_image_libraries();
  const long base_rss = peak_rss_kib();
  if (!throughput_only) {
    time_each(photos, repeat);
    std::printf("peak RSS %ld KiB (%ld KiB after start-up)\n", peak_rss_kib(), base_rss);
  }
  if (threads > 0) {
    const double one = photos_per_second(photos, 1, repeat);
    const double many = photos_per_second(photos, threads, repeat);
    std::printf("throughput: 1 thread %.2f photos/s, %d threads %.2f photos/s, ratio %.2f\n", one,
                threads, many, many / one);
  }
  return 0;
}
