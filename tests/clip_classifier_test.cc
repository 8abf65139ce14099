// Zero-shot filing (scores, ties, category vectors, batches with photos
// that do not decode and batches that fail), decoding of every kind of
// image into 8-bit RGB, and the compute-thread rule.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vips/vips8>

#include "tarvimo_sync/classify/clip/compute_threads.h"
#include "tarvimo_sync/classify/clip/image_input.h"
#include "tarvimo_sync/classify/clip/zero_shot.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"
#include "tests/support/test_support.h"

namespace tarvimo::clip {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::write_file;
using vips::VImage;

// At least 8, because axes() writes component c of category c for all eight categories and the
// fake embedder in ClipBatch uses axes 0 to 7.
constexpr size_t WIDTH = 8;

void init_vips() {
  // ASSERT_EQ needs a function returning void, which the lambda is. A failed start leaves only the
  // lambda, so the caller still goes on after the failure is recorded.
  static std::once_flag once;
  std::call_once(once, [] { ASSERT_EQ(VIPS_INIT("clip_classifier_test"), 0); });
}

// A `width` × `height` image of one colour, one band per value, in float
// so that 16-bit values survive until the caller casts.
VImage plain(int width, int height, std::vector<double> colour) {
  init_vips();
  // The band count comes from `colour`, so the addition has exactly one constant for each band.
  return VImage::black(width, height,
                       VImage::option()->set("bands", static_cast<int>(colour.size()))) +
         colour;
}

// A `length` other than 1 gives an image vector that still has to be normalised: the first scoring
// test passes 7 and expects the same logits as for length 1.
std::vector<float> unit_vector(size_t axis, float length = 1.0f) {
  std::vector<float> v(WIDTH, 0.0f);
  v[axis] = length;
  return v;
}

// Category vectors along the axes, scaled by `lengths`.
CategoryVectors axes(const std::vector<double>& lengths) {
  // A length of 0 leaves that row all zero; several tests start from eight such rows and fill in
  // the components they need.
  CategoryVectors categories(8, std::vector<double>(WIDTH, 0.0));
  for (size_t c = 0; c < 8; ++c) categories[c][c] = lengths[c];
  return categories;
}

// Whether `results` holds `count` entries, none with a model result.
bool all_fall_back(const std::vector<std::optional<ClassResult>>& results, size_t count) {
  // The size is compared first, since none_of is true for an empty vector as well.
  return results.size() == count &&
         std::none_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
}

// A decimal such as 0.7101 has no exact binary form, so its product with 10000 may miss the whole
// number slightly; the margin of 1e-6 allows for that.
bool has_four_decimals(double value) {
  return std::abs(value * 1e4 - std::round(value * 1e4)) < 1e-6;
}

TEST(ClipScoring, ProbabilitiesFollowTheScaledDotProducts) {
  // Image along axis 6; category 6 at length 0.05 and category 1 at 0.04
  // along the same axis: the logits are 5 and 4, the others 0. Were the
  // category vectors normalised again, 1 and 6 would tie.
  CategoryVectors categories = axes(std::vector<double>(8, 0.0));
  // The logits are 100 times the dot products: 0.05 becomes 5 and 0.04 becomes 4, once the image
  // vector's length of 7 is divided out.
  categories[6][6] = 0.05;
  categories[1][6] = 0.04;
  const ClassResult result = score_image(unit_vector(6, 7.0f), categories);
  // The six categories with logit 0 add exp(0) = 1 each. The total is about 209.01, so category 6
  // gets 148.41 / 209.01, which rounds to 0.7101.
  const double total = std::exp(5.0) + std::exp(4.0) + 6.0;
  EXPECT_EQ(result.category, "夜景");
  EXPECT_DOUBLE_EQ(result.confidence, std::round(std::exp(5.0) / total * 1e4) / 1e4);
  ASSERT_TRUE(result.scores.has_value());
  ASSERT_EQ(result.scores->size(), 8u);
  double sum = 0.0;
  for (size_t c = 0; c < 8; ++c) {
    const double logit = c == 6 ? 5.0 : c == 1 ? 4.0 : 0.0;
    EXPECT_EQ((*result.scores)[c].first, CATS[c]);
    EXPECT_NEAR((*result.scores)[c].second, std::exp(logit) / total, 0.00005);
    EXPECT_TRUE(has_four_decimals((*result.scores)[c].second));
    sum += (*result.scores)[c].second;
  }
  // Rounding moves each score by up to 0.00005, and eight such errors may add up. Here 0.7101 +
  // 0.2612 + 6 × 0.0048 gives 1.0001, so the scores must not be expected to sum to exactly 1.
  EXPECT_NEAR(sum, 1.0, 8 * 0.00005);
  EXPECT_DOUBLE_EQ(result.confidence, (*result.scores)[6].second);
}

TEST(ClipScoring, TiesGoToTheEarlierCategory) {
  struct Case {
    std::vector<double> lengths;  // category vectors along the image's axis
    const char* category;
  };
  // The winner is the lowest index among equals: 2 before 5, 6 before 7, 0 before 7, and 0 when
  // all eight are equal.
  const std::vector<Case> cases = {
      {{0, 0, 0.3, 0, 0, 0.3, 0, 0}, "建筑"},
      {{0, 0, 0, 0, 0, 0, 0.2, 0.2}, "夜景"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "人像"},
      {{0.1, 0, 0, 0, 0, 0, 0, 0.1}, "人像"},
  };
  for (const auto& c : cases) {
    CategoryVectors categories = axes(std::vector<double>(8, 0.0));
    // The image lies along axis 0 with length 1, so the dot product of category i is lengths[i]
    // itself.
    for (size_t i = 0; i < 8; ++i) categories[i][0] = c.lengths[i];
    const ClassResult result = score_image(unit_vector(0), categories);
    EXPECT_EQ(result.category, c.category);
  }
  // Probabilities that differ only beyond the fourth decimal still pick
  // the truly higher one, whatever the rounding shows.
  CategoryVectors close = axes(std::vector<double>(8, 0.0));
  close[0][0] = 0.1;
  // The difference survives because category vectors hold doubles; as a float, 0.1 + 1e-9 would
  // round to the same value as 0.1. It shifts the logit by only 1e-7, so both scores round to
  // 0.4999 and the choice has to be made before rounding.
  close[3][0] = 0.1 + 1e-9;
  const ClassResult result = score_image(unit_vector(0), close);
  EXPECT_EQ(result.category, "纪实");
  EXPECT_EQ((*result.scores)[0].second, (*result.scores)[3].second);
}

TEST(ClipScoring, RefusesVectorsThatCannotBeScored) {
  // The three vectors fail for different reasons: a zero vector has no direction to normalise, NaN
  // makes the sums meaningless, and the last one is longer than the category vectors.
  const CategoryVectors categories = axes(std::vector<double>(8, 1.0));
  for (const auto& vector : {std::vector<float>(WIDTH, 0.0f), std::vector<float>(WIDTH, NAN),
                             std::vector<float>(WIDTH + 1, 1.0f)}) {
    try {
      score_image(vector, categories);
      // ADD_FAILURE records the failure without leaving the test, so the remaining vectors are
      // still tried.
      ADD_FAILURE() << "scored a vector that cannot be scored";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), MODEL_OUTPUT_ERROR);
    }
  }
}

TEST(ClipScoring, CategoryVectorsAverageUnitPromptVectors) {
  std::vector<std::vector<std::string>> calls;
  const CategoryVectors categories = category_vectors([&](const std::vector<std::string>& texts) {
    calls.push_back(texts);
    // Prompt k of the category along axis k, of length k + 2: unit vectors
    // after normalising, whose mean has length 1/2.
    Matrix m(texts.size(), WIDTH);
    // The four prompts get lengths 2, 3, 4 and 5, so a mean taken without normalising first would
    // weight them unequally.
    for (size_t k = 0; k < texts.size(); ++k) m.row(k)[k] = static_cast<float>(k + 2);
    return m;
  });
  ASSERT_EQ(calls.size(), 8u);
  for (size_t c = 0; c < 8; ++c) {
    ASSERT_EQ(calls[c].size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(calls[c][k], PROMPTS[c][k]);
    // Each of the four unit vectors contributes 1/4 on its own axis. Normalising the mean again
    // would give 0.5 instead, and averaging the raw vectors would give 0.5, 0.75, 1 and 1.25.
    for (size_t i = 0; i < WIDTH; ++i) EXPECT_DOUBLE_EQ(categories[c][i], i < 4 ? 0.25 : 0.0);
  }
  // The loop above compares the prompts with the table they come from, so it would accept a
  // changed text; these two literals pin the wording and its position.
  EXPECT_EQ(std::string(PROMPTS[5][1]), "a bird's eye view of the earth");
  EXPECT_EQ(std::string(PROMPTS[7][3]), "botanical photography of a plant");
}

// Runs classify_photos on real files with a fake model. The red value of a photo decides its axis
// and so its category, which makes a result filed under the wrong path visible.
class ClipBatch : public ::testing::Test {
 protected:
  ClipBatch() {
    // A 4 × 4 crop gives 3 × 16 = 48 floats for each image, the stride the fake embedder relies
    // on.
    config_.shortest_edge = config_.crop_height = config_.crop_width = 4;
    // With mean and deviation 0.5 the channel values 0 to 255 map to -1 to 1, which embedder()
    // reverses to get the red value back.
    config_.mean = {0.5f, 0.5f, 0.5f};
    config_.std = {0.5f, 0.5f, 0.5f};
  }

  std::filesystem::path photo(const std::string& name, double red) {
    // One flat colour keeps its value through resizing and cropping. The names passed in end in
    // .png, a lossless format, so the red value reaches the embedder unchanged apart from float
    // rounding.
    plain(6, 5, {red, 10, 10}).cast(VIPS_FORMAT_UCHAR).write_to_file((dir_ / name).c_str());
    return dir_ / name;
  }

  std::filesystem::path garbage(const std::string& name) {
    write_file(dir_ / name, "not an image at all");
    return dir_ / name;
  }

  // Embeds each image along the axis its red value names (red = 20·axis),
  // so results show which photo went where.
  ImageEmbedder embedder() {
    // The function captures the fixture by pointer and counts its calls there, so it must not
    // outlive the test.
    return [this](const std::vector<float>& pixels, size_t count) {
      ++calls_;
      EXPECT_EQ(pixels.size(), count * 3 * 16);
      Matrix m(count, WIDTH);
      for (size_t n = 0; n < count; ++n) {
        // The first float of image n is its red value. Red 60 is normalised to about -0.529, comes
        // back here as 60, and 60 / 20 selects axis 3.
        const float red = (pixels[n * 48] * 0.5f + 0.5f) * 255.0f;
        // lround absorbs the float error of the round trip. Red must stay at 140 or below to keep
        // the axis under 8; these tests use 0 to 140.
        m.row(n)[static_cast<size_t>(std::lround(red / 20.0f))] = 1.0f;
      }
      return m;
    };
  }

  TempDir dir_;
  PreprocessConfig config_;
  int calls_ = 0;
  // A match has logit 100 × 0.2 = 20 against 0 for the other categories, so the winner is never
  // close.
  const CategoryVectors categories_ = axes(std::vector<double>(8, 0.2));
};

TEST_F(ClipBatch, AnUndecodablePhotoFallsBackAloneWithoutALine) {
  LogCapture log;
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 8; ++i) {
    // Photo i gets red 20 · i and so belongs to category i. Index 3 is the gap in the middle of
    // the batch.
    paths.push_back(i == 3 ? garbage("broken.jpg")
                           : photo("p" + std::to_string(i) + ".png", 20.0 * (i % 8)));
  }
  const auto results = classify_photos(paths, config_, embedder(), categories_);
  ASSERT_EQ(results.size(), 8u);
  EXPECT_EQ(calls_, 1);
  // The embedder sees only seven images, so from the gap on its rows are shifted: row 3 belongs to
  // path 4. Results written back by row number instead of by path would show the wrong category
  // here.
  for (size_t i = 0; i < 8; ++i) {
    if (i == 3) {
      EXPECT_FALSE(results[i].has_value());
      continue;
    }
    ASSERT_TRUE(results[i].has_value()) << i;
    EXPECT_EQ(results[i]->category, CATS[i]);
    EXPECT_TRUE(results[i]->scores.has_value());
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ClipBatch, NothingDecodedMeansNoModelCall) {
  LogCapture log;
  // Covers a file with unreadable content as well as a path that does not exist; both leave an
  // empty entry, and the result keeps one entry for each path.
  const auto results = classify_photos({garbage("a.jpg"), dir_ / "missing.jpg", garbage("b.png")},
                                       config_, embedder(), categories_);
  EXPECT_TRUE(all_fall_back(results, 3));
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(classify_photos({}, config_, embedder(), categories_).empty());
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ClipBatch, AFailedBatchLogsOnceAndTheNextBatchWorks) {
  const std::vector<std::filesystem::path> paths = {photo("a.png", 40), garbage("b.jpg"),
                                                    photo("c.png", 100)};
  struct Case {
    const char* name;
    ImageEmbedder embed;
    std::string line;
  };
  // An Error puts its kind into the line, while bad_alloc is reported as MemoryError. Two of the
  // three paths decode, so a matrix with one row is too short; the matrix of zeros has the right
  // shape but its rows cannot be scored.
  const std::vector<Case> cases = {
      {"embedder throws",
       [](const std::vector<float>&, size_t) -> Matrix { throw Error("boom", "Boom"); },
       "    [识别异常] Boom，本批改用文件夹分类"},
      {"out of memory", [](const std::vector<float>&, size_t) -> Matrix { throw std::bad_alloc(); },
       "    [识别异常] MemoryError，本批改用文件夹分类"},
      {"wrong row count", [](const std::vector<float>&, size_t) { return Matrix(1, WIDTH); },
       "    [识别异常] ModelOutputError，本批改用文件夹分类"},
      {"zero vectors", [](const std::vector<float>&, size_t count) { return Matrix(count, WIDTH); },
       "    [识别异常] ModelOutputError，本批改用文件夹分类"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the lines apart, and comparing the whole list proves that
    // one batch logs one line, not one for each photo.
    LogCapture log;
    EXPECT_TRUE(all_fall_back(classify_photos(paths, config_, c.embed, categories_), 3)) << c.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
  }
  LogCapture log;
  // The same paths work again with a good embedder: red 40 selects category 2 and red 100 category
  // 5, with the undecodable file between them still empty.
  const auto results = classify_photos(paths, config_, embedder(), categories_);
  ASSERT_TRUE(results[0].has_value() && results[2].has_value());
  EXPECT_EQ(results[0]->category, CATS[2]);
  EXPECT_EQ(results[2]->category, CATS[5]);
  EXPECT_FALSE(results[1].has_value());
  EXPECT_TRUE(log.lines().empty());
}

TEST(ClipDecode, EveryKindOfImageBecomesEightBitRgb) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    std::vector<double> rgb;  // the pixel expected after decoding
    double tolerance;
  };
  auto save = [](VImage image, VipsInterpretation interpretation, VipsBandFormat format) {
    // The cast changes the sample type; the copy only relabels the colour space and leaves the
    // values alone, so the files hold the numbers given in the cases.
    return image.cast(format).copy(VImage::option()->set("interpretation", interpretation));
  };
  const std::vector<Case> cases = {
      {"grey.png",
       [&](auto p) {
         save(plain(5, 4, {100}), VIPS_INTERPRETATION_B_W, VIPS_FORMAT_UCHAR)
             .write_to_file(p.c_str());
       },
       {100, 100, 100},
       0},
      {"grey_alpha.png",
       [&](auto p) {
         // Alpha 0 means fully transparent. The expected grey of 60 shows that the alpha band is
         // dropped and not blended with a background; rgba.png checks the same for colour.
         save(plain(5, 4, {60, 0}), VIPS_INTERPRETATION_B_W, VIPS_FORMAT_UCHAR)
             .write_to_file(p.c_str());
       },
       {60, 60, 60},
       0},
      {"rgba.png",
       [&](auto p) {
         save(plain(5, 4, {10, 20, 30, 0}), VIPS_INTERPRETATION_sRGB, VIPS_FORMAT_UCHAR)
             .write_to_file(p.c_str());
       },
       {10, 20, 30},
       0},
      {"palette.png",
       [&](auto p) {
         // Writing a palette may shift the colour slightly, hence the tolerance of 3.
         save(plain(5, 4, {200, 50, 25}), VIPS_INTERPRETATION_sRGB, VIPS_FORMAT_UCHAR)
             .pngsave(p.c_str(), VImage::option()->set("palette", true));
       },
       {200, 50, 25},
       3},
      {"sixteen.png",
       [&](auto p) {
         // These are 51, 102 and 153 times 257, the factor that stretches 0..255 to 0..65535, so
         // scaling down must give those three values back.
         save(plain(5, 4, {13107, 26214, 39321}), VIPS_INTERPRETATION_RGB16, VIPS_FORMAT_USHORT)
             .write_to_file(p.c_str());
       },
       {51, 102, 153},
       1},
      {"grey16.png",
       [&](auto p) {
         // 32896 is 128 × 257.
         save(plain(5, 4, {32896}), VIPS_INTERPRETATION_GREY16, VIPS_FORMAT_USHORT)
             .write_to_file(p.c_str());
       },
       {128, 128, 128},
       1},
      {"rgba.tif",
       [&](auto p) {
         save(plain(5, 4, {90, 80, 70, 255}), VIPS_INTERPRETATION_sRGB, VIPS_FORMAT_UCHAR)
             .write_to_file(p.c_str());
       },
       {90, 80, 70},
       0},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / c.name).string();
    c.write(path);
    const VImage rgb = decode_rgb(path);
    EXPECT_EQ(rgb.bands(), 3) << c.name;
    EXPECT_EQ(rgb.format(), VIPS_FORMAT_UCHAR) << c.name;
    EXPECT_EQ(rgb.width(), 5) << c.name;
    const std::vector<double> pixel = rgb.getpoint(2, 2);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(pixel[i], c.rgb[i], c.tolerance) << c.name << " band " << i;
  }
}

TEST(ClipDecode, CmykBecomesRgbByTheInkFormulaWithoutColourManagement) {
  // painted_rgb.png holds what the published pre-processing's image library
  // makes of painted.jpg (tests/make_cmyk_fixture.py).
  init_vips();
  const auto dir = testing::source_dir() / "tests" / "fixtures" / "cmyk";
  const VImage rgb = decode_rgb(dir / "painted.jpg");
  const VImage want = VImage::new_from_file((dir / "painted_rgb.png").c_str());
  ASSERT_EQ(rgb.bands(), 3);
  ASSERT_EQ(rgb.width(), want.width());
  ASSERT_EQ(rgb.height(), want.height());
  // The largest absolute difference over all pixels and bands is 0, so the match has to be exact.
  EXPECT_EQ((rgb - want).abs().max(), 0.0);
  // The formula itself on the decoded inks: (255 - C)(255 - K) / 255.
  const std::vector<double> ink =
      VImage::new_from_file((dir / "painted.jpg").c_str()).getpoint(5, 3);
  // More ink means darker: C = 55 and K = 51 give 200 × 204 / 255 = 160. The margin of 0.5 covers
  // rounding to whole values.
  const std::vector<double> pixel = rgb.getpoint(5, 3);
  for (size_t c = 0; c < 3; ++c)
    EXPECT_NEAR(pixel[c], (255 - ink[c]) * (255 - ink[3]) / 255, 0.5) << "band " << c;
  // Thumbnails go through colour management, which gives other values.
  EXPECT_GT(
      (VImage::new_from_file((dir / "painted.jpg").c_str()).colourspace(VIPS_INTERPRETATION_sRGB) -
       want)
          .abs()
          .max(),
      0.0);
}

TEST(ClipDecode, KeepsTheStoredOrientation) {
  const auto path = testing::photos_dir() / "orientation" / "Landscape_6.jpg";
  init_vips();
  const VImage stored = VImage::new_from_file(path.c_str());
  // If turning the sample did not change its width, the size checks below would pass for a rotated
  // result too.
  ASSERT_NE(stored.width(), stored.autorot().width()) << "the sample should be stored rotated";
  const VImage rgb = decode_rgb(path);
  EXPECT_EQ(rgb.width(), stored.width());
  EXPECT_EQ(rgb.height(), stored.height());
}

TEST(ClipDecode, RefusesWhatIsNoImage) {
  TempDir dir;
  init_vips();
  write_file(dir / "text.jpg", "hello");
  const std::string jpeg = (dir / "whole.jpg").string();
  plain(64, 64, {120, 30, 200}).cast(VIPS_FORMAT_UCHAR).jpegsave(jpeg.c_str());
  const std::string bytes = testing::read_file(jpeg);
  // Half of a JPEG still has a readable header. libvips can put off reading pixels until they are
  // needed, so decode_rgb must read the whole image itself to fail here, where nobody asks for a
  // pixel.
  write_file(dir / "truncated.jpg", bytes.substr(0, bytes.size() / 2));
  for (const char* name : {"text.jpg", "missing.jpg", "truncated.jpg"}) {
    EXPECT_ANY_THROW(decode_rgb(dir / name)) << name;
  }
  // The uncut file decodes, so the failure above comes from the missing half and not from the way
  // the sample was written.
  EXPECT_NO_THROW(decode_rgb(jpeg));
}

// The calling thread's affinity, which a new thread inherits and which
// sched_getaffinity reports for it.
std::vector<int> allowed_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. After
  // a failure the set stays empty and the caller's check for an empty list stops the test.
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof cpus, &cpus), 0);
  std::vector<int> out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) out.push_back(cpu);
  }
  return out;
}

TEST(ClipComputeThreads, FollowTheProcessorsTheProcessMayUse) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(compute_threads(), cpus.size());
  // On a thread held to fewer processors, the count follows the mask and
  // not the machine's processor count.
  for (size_t allowed : {size_t{1}, std::min<size_t>(2, cpus.size())}) {
    // Stays 0 if setting the mask fails, since the ASSERT then leaves the thread's function early
    // and the comparison after the join fails too.
    size_t seen = 0;
    // A thread of its own takes the narrowed mask, so the test runner's thread keeps its
    // processors for the tests that follow.
    std::thread pinned([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      // Processors are taken from the allowed list, as numbers counted from 0 might name some this
      // process may not use.
      for (size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &mask);
      ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof mask, &mask), 0);
      seen = compute_threads();
    });
    pinned.join();
    EXPECT_EQ(seen, allowed);
  }
}

TEST(ClipComputeThreads, EveryIndexRunsOnceAcrossTheThreads) {
  for (size_t threads : {1, 3}) {
    const ComputeThreads compute(threads);
    EXPECT_EQ(compute.count(), threads);
    // The sizes cover no work at all, fewer indices than threads, and more indices than threads.
    for (size_t n : {0, 1, 2, 17}) {
      std::vector<std::atomic<int>> calls(n);
      std::mutex mutex;
      std::set<std::thread::id> workers;
      compute.for_each(n, [&](size_t i) {
        ++calls[i];
        std::lock_guard guard(mutex);
        workers.insert(std::this_thread::get_id());
      });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i], 1) << threads << " threads, index " << i;
      // Only an upper bound holds: one quick thread may take several indices before another gets
      // going.
      EXPECT_LE(workers.size(), threads);
    }
  }
}

TEST(ClipComputeThreads, EveryHelperTakesEveryHandOver) {
  // Each call holds its indices until all three run at once, so a helper
  // that missed a hand-over leaves the call waiting. Every hand-over after
  // a pause longer than the helpers' spin finds them asleep; the others
  // find them spinning.
  constexpr size_t THREADS = 3;
  const ComputeThreads compute(THREADS);
  for (int call = 0; call < 60; ++call) {
    if (call % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // These locals are used by reference on other threads, so for_each must not return before its
    // last call has ended.
    std::mutex mutex;
    std::condition_variable all_started;
    size_t started = 0;
    bool met = true;
    compute.for_each(THREADS, [&](size_t) {
      std::unique_lock lock(mutex);
      if (++started == THREADS) all_started.notify_all();
      // An index blocks its thread until all three have started, so no thread can take two. The
      // time limit turns a missed hand-over into a failed check instead of a hang.
      if (!all_started.wait_for(lock, std::chrono::seconds(10), [&] { return started == THREADS; }))
        met = false;
    });
    ASSERT_TRUE(met) << "call " << call << ": not every thread took its part";
  }
}

TEST(ClipComputeThreads, AFailureComesBackOnceEveryCallHasEnded) {
  const ComputeThreads compute(4);
  std::atomic<int> running{0};
  EXPECT_THROW(compute.for_each(64,
                                [&](size_t i) {
                                  ++running;
                                  if (i == 5) {
                                    // The failing call takes itself off the count before it
                                    // throws; otherwise the count would end at 1 even when
                                    // for_each waited correctly.
                                    --running;
                                    throw Error("boom", "TestError");
                                  }
                                  // Yielding makes it likelier that other calls are still under
                                  // way when index 5 throws, which is the situation being tested.
                                  std::this_thread::yield();
                                  --running;
                                }),
               Error);
  // for_each returned: nothing it started may still be running.
  EXPECT_EQ(running.load(), 0);
  // The threads survive a failure and take the next call.
  std::atomic<int> done{0};
  // Reuses the same object: a helper lost to the exception, or a failure kept from the earlier
  // call, would show up here.
  compute.for_each(8, [&](size_t) { ++done; });
  EXPECT_EQ(done, 8);
}

}  // namespace
}  // namespace tarvimo::clip
