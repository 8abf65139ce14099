// read_meta on the photos given, on a warm cache: the mean time per call
// after one call to warm the file cache. Run by hand.
//
//   read_meta_bench [--repeat N] photo...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tarvimo_sync/analysis/image_component.h"
#include "tarvimo_sync/analysis/photo_meta.h"

int main(int argc, char** argv) {
  int repeat = 200;
  std::vector<std::filesystem::path> photos;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      photos.emplace_back(argv[i]);
    }
  }
  if (photos.empty()) {
    std::fprintf(stderr, "usage: read_meta_bench [--repeat N] photo...\n");
    return 2;
  }
  tarvimo::init_image_libraries();
  double worst = 0;
  for (const auto& photo : photos) {
    tarvimo::read_meta(photo);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) tarvimo::read_meta(photo);
    const double micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        repeat;
    worst = std::max(worst, micros);
    std::printf("%-36s %8.1f us\n", photo.filename().c_str(), micros);
  }
  std::printf("slowest %.1f us per photo\n", worst);
  return 0;
}
