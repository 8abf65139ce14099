#include "tarvimo_sync/classify/clip/zero_shot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "tarvimo_sync/analysis/photo_loader.h"
#include "tarvimo_sync/classify/clip/compute_threads.h"
#include "tarvimo_sync/classify/clip/image_input.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"

namespace tarvimo::clip {

const std::array<std::array<const char*, 4>, 8> PROMPTS = {{
    {"a photo of a person", "a portrait of a human being", "a photo of people smiling",
     "a close-up of a human face"},
    {"a photo of natural landscape scenery", "a mountain and river landscape with no people",
     "a beautiful nature view of forests and lakes", "a scenic outdoors photo"},
    {"a photo of buildings and architecture", "a city skyline of tall buildings",
     "an old temple or historical structure", "modern architecture facade"},
    {"a candid street photograph of daily life", "a documentary photo of people in the city",
     "a photo of a market or crowd", "a photojournalism style image"},
    {"a photo of a wild animal", "a bird in its natural habitat", "a wild creature in nature",
     "wildlife photography"},
    {"an aerial photograph from high above", "a bird's eye view of the earth",
     "a drone shot looking down", "an overhead view of landscape"},
    {"a night scene with city lights", "a photo of a dark sky with glowing lights",
     "a city at night with neon", "a long exposure night photograph"},
    {"a close-up of flowers", "a photo of green plants and leaves", "a blossoming tree",
     "botanical photography of a plant"},
}};

namespace {

constexpr const char* BATCH_FAILURE_HEAD = "    [识别异常] ";
constexpr const char* BATCH_FAILURE_TAIL = "，本批改用文件夹分类";

[[noreturn]] void bad_output(const std::string& detail) {
  throw Error("模型输出无效：" + detail, MODEL_OUTPUT_ERROR);
}

// `values` divided by their L2 length, in double.
std::vector<double> unit(const float* values, size_t width) {
  double squares = 0.0;
  for (size_t i = 0; i < width; ++i) squares += static_cast<double>(values[i]) * values[i];
  const double length = std::sqrt(squares);
  if (!(length > 0.0) || !std::isfinite(length)) bad_output("zero or non-finite vector");
  std::vector<double> out(width);
  for (size_t i = 0; i < width; ++i) out[i] = values[i] / length;
  return out;
}

// Python's round(value, 4): the decimal nearest to the exact binary value,
// ties to even, which printf's correctly rounded conversion gives.
double round4(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return std::strtod(text, nullptr);
}

}  // namespace

CategoryVectors category_vectors(const TextEmbedder& embed) {
  CategoryVectors categories;
  for (const auto& prompts : PROMPTS) {
    const Matrix vectors = embed(std::vector<std::string>(prompts.begin(), prompts.end()));
    if (vectors.rows != prompts.size() || vectors.cols == 0)
      bad_output("text embedding has the wrong size");
    std::vector<double> mean(vectors.cols, 0.0);
    for (size_t r = 0; r < vectors.rows; ++r) {
      const std::vector<double> u = unit(vectors.row(r), vectors.cols);
      for (size_t i = 0; i < u.size(); ++i) mean[i] += u[i] / static_cast<double>(vectors.rows);
    }
    categories.push_back(std::move(mean));
  }
  return categories;
}

ClassResult score_image(const std::vector<float>& image_vector, const CategoryVectors& categories) {
  if (categories.size() != CATS.size()) bad_output("category vectors missing");
  const std::vector<double> u = unit(image_vector.data(), image_vector.size());
  std::array<double, CATS.size()> logits{};
  for (size_t c = 0; c < CATS.size(); ++c) {
    if (categories[c].size() != u.size()) bad_output("image and text vectors differ in width");
    double dot = 0.0;
    for (size_t i = 0; i < u.size(); ++i) dot += u[i] * categories[c][i];
    logits[c] = 100.0 * dot;
  }
  const double max_logit = *std::max_element(logits.begin(), logits.end());
  std::array<double, CATS.size()> probabilities{};
  double sum = 0.0;
  for (size_t c = 0; c < CATS.size(); ++c)
    sum += probabilities[c] = std::exp(logits[c] - max_logit);
  if (!std::isfinite(sum)) bad_output("non-finite probabilities");
  size_t best = 0;
  for (size_t c = 0; c < CATS.size(); ++c) {
    probabilities[c] /= sum;
    if (probabilities[c] > probabilities[best]) best = c;
  }

  ClassResult result;
  result.category = CATS[best];
  result.confidence = round4(probabilities[best]);
  result.scores.emplace();
  for (size_t c = 0; c < CATS.size(); ++c)
    result.scores->emplace_back(CATS[c], round4(probabilities[c]));
  return result;
}

namespace {

// One photo of a batch on its way to the model's input.
struct PhotoInput {
  bool decoded = false;
  std::optional<Preprocessing> steps;  // while its rows are still to resample
  std::vector<float> pixels;
  std::string failure;
};

template <typename Work>
void record_failure(std::string& failure, Work work) {
  try {
    work();
  } catch (const std::exception& e) {
    failure = error_kind(e);
  } catch (...) {
    failure = "Error";
  }
}

void for_each(const ComputeThreads* threads, size_t n, const std::function<void(size_t)>& work) {
  if (threads != nullptr) {
    threads->for_each(n, work);
  } else {
    for (size_t i = 0; i < n; ++i) work(i);
  }
}

// Decodes the photo at `path` into its model input. With `whole` it
// streams through the pre-processing on this thread; otherwise it is
// decoded into memory and its rows are left for resample_in_bands, unless
// it is large enough to hold the process's turn of large decodes (a lock
// that only this thread may release): then it is finished here.
void decode_photo(const std::filesystem::path& path, const PreprocessConfig& config,
                  const BatchInput& input, bool whole, PhotoInput& photo) {
  if (input.stop != nullptr) input.stop->throw_if_requested();
  auto turn = large_decode_turn();
  vips::VImage rgb;
  // A photo that cannot be decoded falls back to its folder name without a
  // line; it is not a failure of the batch.
  try {
    if (whole) {
      decode_preprocessed(path, config, input.formats, &turn, photo.pixels, photo.failure);
      photo.decoded = true;
      return;
    }
    rgb = decode_rgb(path, input.formats, &turn);
  } catch (...) {
    return;
  }
  photo.decoded = true;
  record_failure(photo.failure, [&] {
    photo.steps.emplace(rgb, config);
    if (!turn.owns_lock()) return;
    photo.steps->resample(0, 1);
    photo.steps->append_to(photo.pixels);
    photo.steps.reset();
  });
}

// The photos whose rows are still to resample, shared out by bands over
// every compute thread, then their inputs made.
void resample_in_bands(std::vector<PhotoInput>& inputs, const ComputeThreads& threads) {
  std::vector<size_t> pending;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].steps) pending.push_back(i);
  }
  if (pending.empty()) return;
  const size_t bands = std::max<size_t>(1, threads.count() / pending.size());
  std::vector<std::string> failures(pending.size() * bands);
  threads.for_each(failures.size(), [&](size_t task) {
    record_failure(failures[task],
                   [&] { inputs[pending[task / bands]].steps->resample(task % bands, bands); });
  });
  threads.for_each(pending.size(), [&](size_t n) {
    PhotoInput& photo = inputs[pending[n]];
    for (size_t band = 0; band < bands && photo.failure.empty(); ++band)
      photo.failure = failures[n * bands + band];
    if (photo.failure.empty())
      record_failure(photo.failure, [&] { photo.steps->append_to(photo.pixels); });
    photo.steps.reset();
  });
}

}  // namespace

std::vector<std::optional<ClassResult>> classify_photos(
    const std::vector<std::filesystem::path>& paths, const PreprocessConfig& preprocess_config,
    const ImageEmbedder& embed, const CategoryVectors& categories, const BatchInput& input) {
  // Each photo's model input, made side by side, each photo streaming from
  // its decoder through the pre-processing. With fewer photos than threads
  // that would leave threads idle: the photos are then decoded into memory
  // side by side first (no more at once than there are threads), and the
  // rows of each shared out.
  std::vector<PhotoInput> inputs(paths.size());
  const bool whole = input.threads == nullptr || paths.size() >= input.threads->count();
  for_each(input.threads, paths.size(),
           [&](size_t i) { decode_photo(paths[i], preprocess_config, input, whole, inputs[i]); });
  if (!whole) resample_in_bands(inputs, *input.threads);

  std::vector<size_t> decoded;
  std::vector<float> pixels;
  std::string failure;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!inputs[i].decoded) continue;
    decoded.push_back(i);
    if (failure.empty()) failure = inputs[i].failure;
    pixels.insert(pixels.end(), inputs[i].pixels.begin(), inputs[i].pixels.end());
    inputs[i].pixels = {};
  }
  std::vector<std::optional<ClassResult>> results(paths.size());
  if (decoded.empty()) return results;

  try {
    if (failure.empty()) {
      const Matrix vectors = embed(pixels, decoded.size());
      if (vectors.rows != decoded.size()) bad_output("image embedding has the wrong size");
      for (size_t n = 0; n < decoded.size(); ++n) {
        results[decoded[n]] = score_image(
            std::vector<float>(vectors.row(n), vectors.row(n) + vectors.cols), categories);
      }
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    failure = error_kind(e);
  } catch (...) {
    failure = "Error";
  }
  if (failure.empty()) return results;
  log(BATCH_FAILURE_HEAD + failure + BATCH_FAILURE_TAIL);
  return std::vector<std::optional<ClassResult>>(paths.size());
}

}  // namespace tarvimo::clip
