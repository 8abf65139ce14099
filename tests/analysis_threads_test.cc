// Several upload threads read metadata and make thumbnails at once: each
// must get what it gets alone. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tarvimo_sync/analysis/image_component.h"
#include "tarvimo_sync/analysis/photo_meta.h"
#include "tarvimo_sync/analysis/thumbnail.h"
#include "tarvimo_sync/errors.h"
#include "tests/analysis_fixtures.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  PhotoMeta meta;
  std::string thumb;  // Base64, or the error's kind
};

Outcome analyse(const fs::path& path) {
  Outcome outcome{read_meta(path), ""};
  try {
    outcome.thumb = make_thumb(path).base64;
  } catch (const Error& e) {
    outcome.thumb = e.kind();
  }
  return outcome;
}

void expect_same(const Outcome& a, const Outcome& b, const fs::path& path) {
  EXPECT_EQ(a.meta.taken_date, b.meta.taken_date) << path;
  EXPECT_EQ(a.meta.camera, b.meta.camera) << path;
  EXPECT_EQ(a.meta.gps_lat, b.meta.gps_lat) << path;
  EXPECT_EQ(a.meta.gps_lon, b.meta.gps_lon) << path;
  EXPECT_EQ(a.meta.width, b.meta.width) << path;
  EXPECT_EQ(a.meta.height, b.meta.height) << path;
  EXPECT_EQ(a.thumb, b.thumb) << path;
}

TEST(AnalysisThreads, FourThreadsGetWhatOneThreadGets) {
  const fs::path photos = testing::photos_dir();
  testing::TempDir dir;
  testing::write_file(
      dir / "damaged.jpg",
      testing::damaged_jpeg(testing::tiff_block({{testing::ascii(0x010F, "OLYMPUS")}, {}, {}})));
  const std::vector<fs::path> paths = {
      photos / "gps/DSCN0010.jpg",
      photos / "orientation/Portrait_6.jpg",
      photos / "cameras/Canon_40D.jpg",
      photos / "tiff/DudleyLeavittUtah.tiff",
      photos / "gps/DSCN0021.jpg",
      photos / "orientation/Landscape_3.jpg",
      dir / "damaged.jpg",
      photos / "cameras/Nikon_D70.jpg",
  };
  constexpr size_t THREADS = 4;
  std::vector<std::thread> threads;
  std::vector<std::vector<Outcome>> found(THREADS);
  // Start-up races with the first photos on purpose: it must be safe to
  // call from several threads.
  for (size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      init_image_libraries();
      for (size_t i = t; i < paths.size(); i += THREADS) found[t].push_back(analyse(paths[i]));
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < THREADS; ++t) {
    for (size_t k = 0; k < found[t].size(); ++k) {
      const fs::path& path = paths[t + k * THREADS];
      expect_same(found[t][k], analyse(path), path);
    }
  }
  EXPECT_EQ(found[2][1].thumb, "VipsError");  // the damaged sample, as a value
}

}  // namespace
}  // namespace tarvimo
