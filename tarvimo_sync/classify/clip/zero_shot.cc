/*
 * Sorts photos into categories by comparing their embedding with embeddings of descriptive
 * sentences. category_vectors turns PROMPTS into one averaged vector per category, and its result
 * is passed to classify_photos for each batch. That function decodes the photos in parallel,
 * embeds the decoded ones in a single call, and gives each row to score_image. A photo that cannot
 * be decoded loses only its own result, while a failure in embedding or scoring empties the
 * results of the whole batch.
 */
#include "tarvimo_sync/classify/clip/zero_shot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarvimo_sync/analysis/photo_loader.h"
#include "tarvimo_sync/classify/clip/compute_threads.h"
#include "tarvimo_sync/classify/clip/image_input.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"

namespace tarvimo::clip {

// Row order is a contract with CATS: category_vectors keeps it and score_image pairs row c with
// CATS[c]. Only the number of rows is checked there, so swapped rows would put the wrong names on
// results without an error.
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

// Thrown while classify_photos is scoring, this becomes a logged batch failure; thrown from
// category_vectors, it reaches the caller.
[[noreturn]] void bad_output(const std::string& detail) {
  throw Error("模型输出无效：" + detail, MODEL_OUTPUT_ERROR);
}

// `values` divided by their L2 length, in double.
std::vector<double> unit(const float* values, size_t width) {
  double squares = 0.0;
  for (size_t i = 0; i < width; ++i) squares += static_cast<double>(values[i]) * values[i];
  const double length = std::sqrt(squares);
  // Written as a negated comparison so that NaN is caught along with zero. An empty vector has
  // length 0 and is refused too. For {3, 4} the length is 5 and the result {0.6, 0.8}.
  if (!(length > 0.0) || !std::isfinite(length)) bad_output("zero or non-finite vector");
  std::vector<double> out(width);
  for (size_t i = 0; i < width; ++i) out[i] = values[i] / length;
  return out;
}

// Python's round(value, 4): the decimal nearest to the exact binary value,
// ties to even, which printf's correctly rounded conversion gives.
double round4(double value) {
  // The values rounded here are probabilities from 0 to 1, so the text is no longer than "1.0000"
  // and fits easily.
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return std::strtod(text, nullptr);
}

}  // namespace

// Each prompt vector is scaled to length 1 before averaging, so that all four weigh the same. The
// mean is not scaled again: its dot product with a unit image vector is then the average of the
// four cosines. Cosines of 0.20, 0.24, 0.28 and 0.28 give 0.25.
CategoryVectors category_vectors(const TextEmbedder& embed) {
  CategoryVectors categories;
  for (const auto& prompts : PROMPTS) {
    const Matrix vectors = embed(std::vector<std::string>(prompts.begin(), prompts.end()));
    // Checked before any row is read, and it also keeps the division by the row count away from
    // zero.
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

// Softmax over the scaled similarities. The image vector is brought to unit length here, so
// callers pass the embedding as it came.
ClassResult score_image(const std::vector<float>& image_vector, const CategoryVectors& categories) {
  if (categories.size() != CATS.size()) bad_output("category vectors missing");
  const std::vector<double> u = unit(image_vector.data(), image_vector.size());
  std::array<double, CATS.size()> logits{};
  for (size_t c = 0; c < CATS.size(); ++c) {
    if (categories[c].size() != u.size()) bad_output("image and text vectors differ in width");
    double dot = 0.0;
    for (size_t i = 0; i < u.size(); ++i) dot += u[i] * categories[c][i];
    // The factor sets how sharply the softmax separates categories: a similarity lead of 0.02
    // becomes 2 in the logits, a ratio of e² ≈ 7.4 between the probabilities.
    logits[c] = 100.0 * dot;
  }
  // Subtracting the largest logit leaves the ratios alone and keeps exp from overflowing, since
  // the best term is exp(0) = 1 and the others are at most 1. Logits of 25 and 23, with the rest
  // far below, give 1 and 0.135, hence about 0.88 and 0.12.
  const double max_logit = *std::max_element(logits.begin(), logits.end());
  std::array<double, CATS.size()> probabilities{};
  double sum = 0.0;
  for (size_t c = 0; c < CATS.size(); ++c)
    sum += probabilities[c] = std::exp(logits[c] - max_logit);
  // The image vector is already known to be finite, but a NaN in a category vector would show up
  // here.
  if (!std::isfinite(sum)) bad_output("non-finite probabilities");
  size_t best = 0;
  for (size_t c = 0; c < CATS.size(); ++c) {
    probabilities[c] /= sum;
    // best never exceeds c, so both sides are already divided by sum. The strict comparison gives
    // a tie to the earlier category.
    if (probabilities[c] > probabilities[best]) best = c;
  }

  ClassResult result;
  result.category = CATS[best];
  // Rounding comes after the choice, so two categories that look equal at four decimals are still
  // told apart. The rounded scores need not add up to exactly 1.
  result.confidence = round4(probabilities[best]);
  result.scores.emplace();
  for (size_t c = 0; c < CATS.size(); ++c)
    result.scores->emplace_back(CATS[c], round4(probabilities[c]));
  return result;
}

namespace {

// One photo of a batch on its way to the model's input.
struct PhotoInput {
  // Set only once the decoder has returned, so pixels left by a decoder that threw are not used.
  // Each task writes to its own element, which is why the vector needs no lock.
  bool decoded = false;
  std::vector<float> pixels;
  // Filled by a decoder that returns normally. Unlike an exception, which drops one photo, a text
  // here makes the whole batch fail.
  std::string failure;
};

// A photo that cannot be decoded falls back to its folder name without a
// line; it is not a failure of the batch.
template <typename Decode>
void decode_photo(PhotoInput& photo, Decode decode) {
  // The decoder gets a pointer to this lock and can act on it. If still held, it is released when
  // this function returns, also after an exception.
  auto turn = large_decode_turn();
  try {
    decode(&turn);
    photo.decoded = true;
  } catch (...) {
    photo.pixels.clear();
  }
}

// Each photo streams from its decoder through the pre-processing on a
// thread of its own.
void decode_one_per_thread(const std::vector<std::filesystem::path>& paths,
                           const PreprocessConfig& config, const BatchInput& input,
                           std::vector<PhotoInput>& inputs) {
  const auto work = [&](size_t i) {
    // Must stay outside decode_photo, whose catch-all would take the stop for an undecodable
    // photo.
    if (input.stop != nullptr) input.stop->throw_if_requested();
    decode_photo(inputs[i], [&](std::unique_lock<std::mutex>* turn) {
      decode_preprocessed(paths[i], config, input.formats, turn, inputs[i].pixels,
                          inputs[i].failure);
    });
  };
  if (input.threads != nullptr) {
    input.threads->for_each(paths.size(), work);
  } else {
    for (size_t i = 0; i < paths.size(); ++i) work(i);
  }
}

// Fewer photos than threads: each photo is decoded on one thread while the
// spare threads resample its rows. No task throws, so that every decoder
// runs and no helper waits for one that never starts: the stop token is
// looked at once, before the photos.
void decode_with_helpers(const std::vector<std::filesystem::path>& paths,
                         const PreprocessConfig& config, const BatchInput& input,
                         std::vector<PhotoInput>& inputs) {
  if (input.stop != nullptr) input.stop->throw_if_requested();
  // All the shared decodes exist before the first task starts, so a helper can join any photo at
  // once, even one whose decoder has not begun.
  std::vector<std::unique_ptr<SharedDecode>> shared;
  for (const auto& path : paths)
    shared.push_back(std::make_unique<SharedDecode>(path, config, input.formats));
  input.threads->for_each(input.threads->count(), [&](size_t task) {
    // The first tasks decode, and the rest are dealt round the photos in turn. With 3 photos and 8
    // threads, tasks 0 to 2 decode and tasks 3 to 7 help photos 0, 1, 2, 0 and 1.
    if (task >= paths.size()) return shared[(task - paths.size()) % paths.size()]->help();
    decode_photo(inputs[task], [&](std::unique_lock<std::mutex>* turn) {
      shared[task]->decode(turn, inputs[task].pixels, inputs[task].failure);
    });
  });
}

}  // namespace

std::vector<std::optional<ClassResult>> classify_photos(
    const std::vector<std::filesystem::path>& paths, const PreprocessConfig& preprocess_config,
    const ImageEmbedder& embed, const CategoryVectors& categories, const BatchInput& input) {
  // Each photo's model input, made side by side.
  std::vector<PhotoInput> inputs(paths.size());
  // At 8 threads, 8 photos already keep every thread busy and go one per thread, while 7 leave one
  // thread to help. decode_with_helpers uses input.threads unchecked, so the null test belongs
  // here.
  if (input.threads != nullptr && paths.size() < input.threads->count()) {
    decode_with_helpers(paths, preprocess_config, input, inputs);
  } else {
    decode_one_per_thread(paths, preprocess_config, input, inputs);
  }

  // Maps rows of the embedding back to photos. If photos 0 and 2 of three decode, this holds {0,
  // 2}, and row 1 is stored in results[2]. pixels is filled in the same order, one photo after
  // another.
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
  // With nothing decoded, the model is not called and no line is logged; every result stays empty.
  if (decoded.empty()) return results;

  try {
    if (failure.empty()) {
      const Matrix vectors = embed(pixels, decoded.size());
      // One row per decoded photo is required before any is read, or the loop below could run past
      // the matrix.
      if (vectors.rows != decoded.size()) bad_output("image embedding has the wrong size");
      for (size_t n = 0; n < decoded.size(); ++n) {
        results[decoded[n]] = score_image(
            std::vector<float>(vectors.row(n), vectors.row(n) + vectors.cols), categories);
      }
    }
  } catch (const Interrupted&) {
    // A stop request has to leave this function; the handlers below would turn it into a batch
    // failure and the caller would carry on.
    throw;
  } catch (const std::exception& e) {
    failure = error_kind(e);
  } catch (...) {
    failure = "Error";
  }
  if (failure.empty()) return results;
  log(BATCH_FAILURE_HEAD + failure + BATCH_FAILURE_TAIL);
  // A fresh vector, because results may already hold scores from rows before the one that failed.
  // The batch is all or nothing.
  return std::vector<std::optional<ClassResult>>(paths.size());
}

}  // namespace tarvimo::clip
