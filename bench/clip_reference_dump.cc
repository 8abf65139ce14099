// Our side of bench/clip_reference_check.sh: the model in a hub cache, used
// offline as a run uses it, on the photos given. Prints one JSON object:
// for each photo its unit image vector (decoded, pre-processed and embedded
// alone), and the category and scores the run's classifier gives it in
// batches of the run's size (null where it gives none). The log goes to
// standard error.
//   clip_reference_dump <HF_HOME> <photo>...
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tarvimo_sync/classify/clip/clip_model.h"
#include "tarvimo_sync/classify/clip/hub.h"
#include "tarvimo_sync/classify/clip/image_input.h"
#include "tarvimo_sync/classify/semantic_classifier.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvimo::clip::ClipModel;

constexpr size_t BATCH = 8;
const std::vector<std::string> MODEL_FILES = {"config.json", "preprocessor_config.json",
                                              "vocab.json", "merges.txt", "model.safetensors"};

json unit_vector(const ClipModel& model, const tarvimo::clip::PreprocessConfig& preprocess,
                 const fs::path& photo) {
  std::vector<float> pixels;
  try {
    tarvimo::clip::preprocess(tarvimo::clip::decode_rgb(photo), preprocess, pixels);
  } catch (const std::exception&) {
    return nullptr;  // the classifier gives this photo no result either
  }
  const auto embedded = model.embed_images(pixels, 1);
  double length = 0;
  for (const float value : embedded.data) length += static_cast<double>(value) * value;
  length = std::sqrt(length);
  json vector = json::array();
  for (const float value : embedded.data) vector.push_back(value / length);
  return vector;
}

json result_json(const std::optional<tarvimo::ClassResult>& result) {
  if (!result || !result->scores) return {{"category", nullptr}, {"scores", nullptr}};
  json scores = json::array();
  for (const auto& [name, score] : *result->scores) scores.push_back(score);
  return {{"category", result->category}, {"scores", scores}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: clip_reference_dump <HF_HOME> <photo>...\n");
    return 2;
  }
  ::setenv("HF_HOME", argv[1], 1);
  ::unsetenv("HF_HUB_CACHE");
  ::setenv("HF_HUB_OFFLINE", "1", 1);
  // Standard output carries the JSON alone.
  tarvimo::set_log_sink([](const std::string& line) { std::cerr << line << "\n"; });
  const auto classifier = tarvimo::SemanticClassifier::try_load();
  if (classifier == nullptr) return 1;

  const fs::path snapshot = tarvimo::clip::fetch_snapshot(tarvimo::clip::MODEL_ID, MODEL_FILES, "");
  const ClipModel model(
      tarvimo::clip::load_model_config(snapshot / "config.json"),
      std::make_unique<tarvimo::clip::SafetensorsFile>(snapshot / "model.safetensors"));
  const auto preprocess =
      tarvimo::clip::load_preprocess_config(snapshot / "preprocessor_config.json");

  std::vector<fs::path> photos;
  for (int i = 2; i < argc; ++i) photos.push_back(tarvimo::path_from_utf8(argv[i]));
  json out = json::array();
  for (size_t first = 0; first < photos.size(); first += BATCH) {
    const std::vector<fs::path> batch(photos.begin() + first,
                                      photos.begin() + std::min(first + BATCH, photos.size()));
    const auto results = classifier->classify(batch, tarvimo::PhotoFormats::STANDARD);
    for (size_t i = 0; i < batch.size(); ++i) {
      json entry = result_json(results[i]);
      entry["path"] = tarvimo::path_to_utf8(batch[i]);
      entry["embedding"] = unit_vector(model, preprocess, batch[i]);
      out.push_back(entry);
    }
  }
  std::cout << json{{"photos", out}}.dump() << "\n";
  return 0;
}
