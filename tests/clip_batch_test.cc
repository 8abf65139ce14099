// Whole batches through the tiny random model in tests/fixtures/clip_tiny:
// the same embeddings on one compute thread and on several, a batch scored
// as its photos one by one, the stop token ending a forward pass, and the
// text tower released after the category vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tarvimo_sync/classify/clip/clip_model.h"
#include "tarvimo_sync/classify/clip/compute_threads.h"
#include "tarvimo_sync/classify/clip/image_input.h"
#include "tarvimo_sync/classify/clip/zero_shot.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"
#include "tests/support/test_support.h"

namespace tarvimo::clip {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

fs::path fixture() { return testing::source_dir() / "tests" / "fixtures" / "clip_tiny"; }

// Reads the config and the weights from disk again on every call, so the caller gets a model of
// its own. Tests that need another thread count, or that change the model, start here instead of
// from tiny().
ClipModel load_tiny(size_t threads) {
  return ClipModel(load_model_config(fixture() / "config.json"),
                   std::make_unique<SafetensorsFile>(fixture() / "model.safetensors"), threads);
}

// The in-class initialisers run before the constructor body, so the model is complete when the
// body embeds the category texts with it. Photos can then be classified without touching the text
// side again.
struct Tiny {
  ClipModel model = load_tiny(4);
  PreprocessConfig preprocess = load_preprocess_config(fixture() / "preprocessor_config.json");
  CategoryVectors categories;

  Tiny() {
    // The tokenizer lives no longer than this constructor. What classify() needs later is the
    // finished category vectors.
    const Tokenizer tokenizer(fixture() / "vocab.json", fixture() / "merges.txt");
    categories = category_vectors([&](const std::vector<std::string>& texts) {
      return model.embed_texts(
          tokenizer.encode_batch(texts, model.config().max_position_embeddings));
    });
  }

  // The stop token goes in twice, to the embedder and to the options, so a request can be noticed
  // while photos are prepared as well as inside the forward pass. The token is borrowed and must
  // outlive the call; null means the batch cannot be stopped.
  std::vector<std::optional<ClassResult>> classify(const std::vector<fs::path>& paths,
                                                   const StopToken* stop = nullptr) const {
    return classify_photos(paths, preprocess,
                           [&](const std::vector<float>& pixels, size_t count) {
                             return model.embed_images(pixels, count, stop);
                           },
                           categories, {PhotoFormats::STANDARD, &model.threads(), stop});
  }
};

// Built on the first call and shared by the tests after it, which saves loading the model again.
// It is const because a change such as releasing the text tower would reach the other tests.
const Tiny& tiny() {
  static const Tiny model;
  return model;
}

// Every photo of tests/fixtures/photos, in name order.
std::vector<fs::path> fixture_photos() {
  std::vector<fs::path> paths;
  for (const auto& entry :
       fs::recursive_directory_iterator(testing::source_dir() / "tests" / "fixtures" / "photos")) {
    // The one filter is the .md extension, so a file without an extension stays in the list and
    // callers have to cope with it.
    if (entry.is_regular_file() && entry.path().extension() != ".md") paths.push_back(entry.path());
  }
  // Directory iteration has no specified order. Tests pick photos by index, so without the sort
  // they could run on different photos from one machine to another.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Takes the whole-image route, decode_rgb and then preprocess, rather than decode_preprocessed,
// which makes it usable as a reference for the streaming route.
std::vector<float> model_input(const fs::path& path) {
  std::vector<float> pixels;
  preprocess(decode_rgb(path), tiny().preprocess, pixels);
  return pixels;
}

// The category and the order of the score names must match exactly; the numbers may differ by the
// tolerance. A failed ASSERT returns from this helper alone, so the calling test carries on with
// its next photo.
void expect_same_scores(const ClassResult& got, const ClassResult& want, double tolerance,
                        const std::string& what) {
  EXPECT_EQ(got.category, want.category) << what;
  ASSERT_TRUE(got.scores && want.scores) << what;
  ASSERT_EQ(got.scores->size(), want.scores->size()) << what;
  for (size_t c = 0; c < want.scores->size(); ++c) {
    EXPECT_EQ((*got.scores)[c].first, (*want.scores)[c].first) << what;
    EXPECT_NEAR((*got.scores)[c].second, (*want.scores)[c].second, tolerance)
        << what << ", " << (*want.scores)[c].first;
  }
}

TEST(ClipBatch, OneThreadAndSeveralEmbedAlike) {
  const ClipModel alone = load_tiny(1);
  std::vector<float> pixels;
  for (const auto& path : fixture_photos()) {
    std::vector<float> one = model_input(path);
    pixels.insert(pixels.end(), one.begin(), one.end());
    // Photos yield inputs of equal length, so this stops at five: with 3 * 32 * 32 = 3072 floats a
    // photo, the loop ends at 15360. Fewer than five fixture photos would fail the count assertion
    // below.
    if (pixels.size() >= 5 * one.size()) break;
  }
  const size_t count = pixels.size() / (3 * 32 * 32);
  ASSERT_EQ(count, 5u);
  const Matrix one = alone.embed_images(pixels, count);
  const Matrix four = tiny().model.embed_images(pixels, count);
  ASSERT_EQ(one.data.size(), four.data.size());
  // Compared within a tolerance rather than bit for bit, as floating-point sums may round
  // differently when the work is divided another way.
  for (size_t i = 0; i < one.data.size(); ++i) EXPECT_NEAR(four.data[i], one.data[i], 1e-5) << i;
}

TEST(ClipBatch, ABatchScoresAsItsPhotosOneByOne) {
  TempDir dir;
  std::vector<fs::path> paths = fixture_photos();
  paths.resize(std::min<size_t>(paths.size(), 12));
  // A file that does not decode keeps its place in the batch.
  testing::write_file(dir / "broken.jpg", "not a photo");
  // Needs at least three photos before it. The broken file lands at index 3, in the middle, so a
  // result that slipped by one place would show up against the single runs.
  paths.insert(paths.begin() + 3, dir / "broken.jpg");
  const auto batch = tiny().classify(paths);
  ASSERT_EQ(batch.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto alone = tiny().classify({paths[i]});
    ASSERT_EQ(batch[i].has_value(), alone.at(0).has_value()) << paths[i];
    // The assertion above has established that both sides have a result or neither has, so testing
    // one is enough before dereferencing both.
    if (alone[0]) expect_same_scores(*batch[i], *alone[0], 1e-4, paths[i].string());
  }
  // The loop shows only that batch and single runs agree; this pins down that the broken file
  // really has no result.
  EXPECT_FALSE(batch[3].has_value());
}

TEST(ClipBatch, StreamingThroughThePreprocessingGivesTheWholeImagesInput) {
  std::vector<fs::path> paths = fixture_photos();
  for (const char* name : {"tall.png", "wide.png", "grey.png", "resized.png", "enlarged.png"})
    paths.push_back(fixture() / name);
  paths.push_back(testing::source_dir() / "tests" / "fixtures" / "cmyk" / "painted.jpg");
  for (const auto& path : paths) {
    if (!path.has_extension()) continue;  // a licence text among the photos
    // Both outputs start with one value already in them, so the two routes must also treat
    // existing content alike, not just produce the same pixels.
    std::vector<float> streamed = {1.0f};
    std::string failure;
    decode_preprocessed(path, tiny().preprocess, PhotoFormats::STANDARD, nullptr, streamed,
                        failure);
    EXPECT_EQ(failure, "") << path;
    std::vector<float> whole = {1.0f};
    preprocess(decode_rgb(path), tiny().preprocess, whole);
    EXPECT_EQ(streamed, whole) << path;
  }
}

TEST(ClipBatch, StreamingTellsABrokenPhotoFromACropThatDoesNotFit) {
  TempDir dir;
  const std::string bytes = testing::read_file(fixture_photos().at(0));
  testing::write_file(dir / "truncated.jpg", bytes.substr(0, bytes.size() / 2));
  PreprocessConfig too_wide = tiny().preprocess;
  // Resizing brings the shorter side to shortest_edge, so a square crop one pixel larger cannot
  // fit: an edge of 32 would give a crop of 33 by 33.
  too_wide.crop_width = too_wide.shortest_edge + 1;
  too_wide.crop_height = too_wide.crop_width;
  // The truncated file must throw under both configs. With the second one the crop does not fit
  // either, and the broken data still has to win over that milder failure.
  for (const PreprocessConfig& config : {tiny().preprocess, too_wide}) {
    std::vector<float> out;
    std::string failure;
    EXPECT_ANY_THROW(decode_preprocessed(dir / "truncated.jpg", config, PhotoFormats::STANDARD,
                                         nullptr, out, failure));
    EXPECT_TRUE(out.empty());
  }
  std::vector<float> out;
  std::string failure;
  // A sound photo with an impossible crop does not throw. The call returns normally, names the
  // error in `failure` and leaves the output empty.
  decode_preprocessed(fixture() / "wide.png", too_wide, PhotoFormats::STANDARD, nullptr, out,
                      failure);
  EXPECT_EQ(failure, "ImageError");
  EXPECT_TRUE(out.empty());
}

TEST(ClipBatch, ASharedDecodeEndsWhateverBecomesOfThePhoto) {
  TempDir dir;
  // Tall enough that its rows pass through every buffer several times.
  const fs::path photo = dir / "tall.jpg";
  const vips::VImage noise = vips::VImage::gaussnoise(300, 1000).cast(VIPS_FORMAT_UCHAR);
  // The noise has one band; joining it with its two mirrored copies gives three differing
  // channels, and the sRGB tag has them saved as colour.
  noise.bandjoin({noise.flip(VIPS_DIRECTION_HORIZONTAL), noise.flip(VIPS_DIRECTION_VERTICAL)})
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .jpegsave(photo.c_str());
  const std::string bytes = testing::read_file(photo);
  testing::write_file(dir / "truncated.jpg", bytes.substr(0, bytes.size() / 2));
  PreprocessConfig too_wide = tiny().preprocess;
  too_wide.crop_width = too_wide.shortest_edge + 1;
  too_wide.crop_height = too_wide.crop_width;
  std::vector<float> whole;
  // The reference is decoded from the saved file, not taken from the noise, because JPEG
  // compression has already changed the pixels.
  preprocess(decode_rgb(photo), tiny().preprocess, whole);
  // `decodes` says whether decode() returns without throwing. `failure` and `pixels` are compared
  // only when it does, so the throwing cases leave them empty.
  struct Case {
    const char* name;
    fs::path path;
    PreprocessConfig config;
    bool decodes;
    std::string failure;
    std::vector<float> pixels;
  };
  const std::vector<Case> cases = {
      {"decodes", photo, tiny().preprocess, true, "", whole},
      {"truncated", dir / "truncated.jpg", tiny().preprocess, false, "", {}},
      {"crop does not fit", photo, too_wide, true, "ImageError", {}},
      {"missing", dir / "missing.jpg", tiny().preprocess, false, "", {}},
  };
  const ComputeThreads& threads = tiny().model.threads();
  for (const Case& c : cases) {
    // Helpers on every other thread, and none at all: the same outcome.
    for (size_t helpers : {threads.count() - 1, size_t{0}}) {
      SharedDecode shared(c.path, c.config, PhotoFormats::STANDARD);
      bool decoded = false;
      std::vector<float> pixels;
      std::string failure;
      // Task 0 decodes and the others help, so four threads mean one decoder and three helpers.
      // The results are written by task 0 alone and read after for_each has returned, which is why
      // they need no lock.
      threads.for_each(helpers + 1, [&](size_t task) {
        if (task > 0) return shared.help();
        try {
          shared.decode(nullptr, pixels, failure);
          // Reached only if decode() did not throw. The exception is swallowed here so that it
          // stays inside the task, and helpers must still come back for for_each to finish.
          decoded = true;
        } catch (...) {
        }
      });
      // A helper that comes after the end leaves at once.
      shared.help();
      EXPECT_EQ(decoded, c.decodes) << c.name;
      if (!decoded) continue;
      EXPECT_EQ(failure, c.failure) << c.name;
      EXPECT_EQ(pixels, c.pixels) << c.name << ", " << helpers << " helpers";
    }
  }
}

// The model's input as the embedder receives it, with the photos prepared on
// `threads` (null: on the caller's thread, one photo after another).
std::vector<float> batch_input(const std::vector<fs::path>& paths, const ComputeThreads* threads) {
  // Overwritten on each embedder call, so it holds the last input. It stays empty if the embedder
  // is not called, which the caller rules out before comparing.
  std::vector<float> seen;
  classify_photos(paths, tiny().preprocess,
                  [&](const std::vector<float>& pixels, size_t count) {
                    seen = pixels;
                    return tiny().model.embed_images(pixels, count);
                  },
                  tiny().categories, {PhotoFormats::STANDARD, threads, nullptr});
  return seen;
}

TEST(ClipBatch, PhotosFewerThanThreadsGiveTheSameInputAsOneByOne) {
  // With fewer photos than threads, each photo's rows are shared out over
  // the threads; the input must not change by a bit.
  TempDir dir;
  testing::write_file(dir / "broken.jpg", "not a photo");
  const std::vector<fs::path> photos = fixture_photos();
  // The largest batch below has three photos, so four threads guarantee that every batch is
  // smaller than the thread count.
  ASSERT_GE(tiny().model.threads().count(), 4u);
  const std::vector<std::vector<fs::path>> batches = {{photos.at(0)},
                                                      {photos.at(1), dir / "broken.jpg"},
                                                      {photos.at(2), photos.at(3), photos.at(4)}};
  for (const auto& paths : batches) {
    const std::vector<float> alone = batch_input(paths, nullptr);
    ASSERT_FALSE(alone.empty());
    EXPECT_EQ(batch_input(paths, &tiny().model.threads()), alone) << paths.front();
  }
  // A broken file among them still gets no result and no line.
  LogCapture log;
  const auto results = tiny().classify({photos.at(1), dir / "broken.jpg"});
  EXPECT_TRUE(results.at(0).has_value());
  EXPECT_FALSE(results.at(1).has_value());
  EXPECT_TRUE(log.lines().empty());
}

TEST(ClipBatch, AStopRequestEndsTheBatchAsAnInterrupt) {
  const std::vector<fs::path> paths = {fixture() / "wide.png", fixture() / "tall.png"};
  StopToken stop;
  // Prepared before the stop is requested, so the first check concerns the forward pass alone.
  std::vector<float> pixels = model_input(paths[0]);
  stop.request();
  EXPECT_THROW(tiny().model.embed_images(pixels, 1, &stop), Interrupted);

  // Whether the token is seen before the photos or between the model's
  // layers, the batch ends as an interrupt, not as a failed batch.
  LogCapture log;
  EXPECT_THROW(tiny().classify(paths, &stop), Interrupted);
  // The options carry a token that is not set while the embedder gets the requested one, so the
  // photos are prepared normally and the interrupt has to come out of the embedder.
  const StopToken unset;
  EXPECT_THROW(classify_photos(paths, tiny().preprocess,
                               [&](const std::vector<float>& input, size_t count) {
                                 return tiny().model.embed_images(input, count, &stop);
                               },
                               tiny().categories, {PhotoFormats::STANDARD, nullptr, &unset}),
               Interrupted);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(tiny().classify(paths, &unset).at(1).has_value());
}

TEST(ClipBatch, TheReleasedTextTowerLeavesTheImageTower) {
  // A model of its own, since the release is lasting and would break the shared one.
  ClipModel model = load_tiny(2);
  const Tokenizer tokenizer(fixture() / "vocab.json", fixture() / "merges.txt");
  const TokenBatch tokens = tokenizer.encode_batch({"a photo of a person"}, 77);
  const std::vector<float> pixels = model_input(fixture() / "wide.png");
  const Matrix before = model.embed_images(pixels, 1);
  // Shows that the same tokens embed before the release, so the error afterwards can be put down
  // to the release.
  EXPECT_NO_THROW(model.embed_texts(tokens));
  model.release_text_tower();
  try {
    model.embed_texts(tokens);
    ADD_FAILURE() << "the text tower still embeds";
  } catch (const Error& e) {
    EXPECT_EQ(error_kind(e), MODEL_INPUT_ERROR);
  }
  // Exact equality is fair here: same model, same thread count, same pixels.
  EXPECT_EQ(model.embed_images(pixels, 1).data, before.data);
}

}  // namespace
}  // namespace tarvimo::clip
