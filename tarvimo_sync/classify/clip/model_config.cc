#include "tarvimo_sync/classify/clip/model_config.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/paths.h"

namespace tarvimo::clip {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& detail) {
  throw Error("模型配置无效：" + detail, CONFIG_ERROR);
}

json read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path_to_utf8(path));
  std::ostringstream text;
  text << in.rdbuf();
  json value;
  try {
    value = parse_json_unordered(text.str());
  } catch (const JsonParseError& e) {
    fail(path_to_utf8(path) + ": " + e.what());
  }
  if (!value.is_object()) fail(path_to_utf8(path) + " is not a JSON object");
  return value;
}

// The key is a plain pointer: a std::string made for the call would be a
// temporary that g++ 14 takes the returned member to depend on.
const json& member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) fail("missing " + std::string(key));
  return *it;
}

// Sizes are positive whole numbers; a JSON float such as 512.0 is refused
// rather than guessed at.
size_t size_at(const json& object, const std::string& key) {
  const json& value = member(object, key.c_str());
  if (!value.is_number_unsigned() || value.get<size_t>() == 0)
    fail(key + " is not a positive integer");
  return value.get<size_t>();
}

// A size the file leaves out has the CLIP architecture's default, as the
// files are written to be read (only values that differ need be present).
size_t size_at(const json& object, const std::string& key, size_t fallback) {
  // Only absence brings the fallback: a key that is present with null or 0 still fails.
  return object.contains(key) ? size_at(object, key) : fallback;
}

float float_at(const json& object, const std::string& key, float fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_number() || it->get<double>() <= 0) fail(key + " is not a positive number");
  return it->get<float>();
}

TowerConfig tower(const json& config, const TowerConfig& defaults) {
  if (!config.is_object()) fail("tower configuration is not an object");
  TowerConfig tower;
  tower.hidden_size = size_at(config, "hidden_size", defaults.hidden_size);
  tower.intermediate_size = size_at(config, "intermediate_size", defaults.intermediate_size);
  tower.num_attention_heads = size_at(config, "num_attention_heads", defaults.num_attention_heads);
  tower.num_hidden_layers = size_at(config, "num_hidden_layers", defaults.num_hidden_layers);
  tower.layer_norm_eps = float_at(config, "layer_norm_eps", 1e-5f);
  // attention gives each head hidden_size / heads columns in integer division, so a remainder
  // would leave columns uncomputed. The defaults both give 64: 512 / 8 and 768 / 12.
  if (tower.hidden_size % tower.num_attention_heads != 0)
    fail("hidden_size not divisible by the heads");
  // Only the quick GELU of the original CLIP weights is implemented.
  const auto act = config.find("hidden_act");
  if (act != config.end() && *act != "quick_gelu") fail("unsupported hidden_act");
  return tower;
}

std::array<float, 3> triple(const json& object, const std::string& key) {
  const json& value = member(object, key.c_str());
  if (!value.is_array() || value.size() != 3) fail(key + " is not a list of three numbers");
  std::array<float, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    if (!value[i].is_number()) fail(key + " is not a list of three numbers");
    out[i] = value[i].get<float>();
  }
  return out;
}

// "size" and "crop_size" come as a plain number in older files and as an
// object ({"shortest_edge": n} or {"height": h, "width": w}) in newer ones.
size_t edge(const json& value, const std::string& key) {
  // For "size", 224 and {"shortest_edge": 224} both give 224, while an object with only height and
  // width fails for want of shortest_edge.
  if (value.is_number_unsigned() && value.get<size_t>() > 0) return value.get<size_t>();
  if (value.is_object()) return size_at(value, key);
  fail("malformed " + key);
}

}  // namespace

ModelConfig load_model_config(const std::filesystem::path& path) {
  const json config = read_json(path);
  const json& text = member(config, "text_config");
  const json& vision = member(config, "vision_config");
  ModelConfig model;
  // tower also checks that its section is an object, so it must come before the lookups below: on
  // anything else contains() is false, and the defaults would be taken without an error.
  model.text = tower(text, {512, 2048, 8, 12});
  model.vision = tower(vision, {768, 3072, 12, 12});
  model.vocab_size = size_at(text, "vocab_size", 49408);
  model.max_position_embeddings = size_at(text, "max_position_embeddings", 77);
  model.image_size = size_at(vision, "image_size", 224);
  model.patch_size = size_at(vision, "patch_size", 32);
  model.projection_dim = size_at(config, "projection_dim", 512);
  // The image is cut into whole patches: 224 / 32 gives 7 a side.
  if (model.image_size % model.patch_size != 0) fail("image_size not divisible by patch_size");
  if (model.max_position_embeddings < 2) fail("max_position_embeddings below 2");
  return model;
}

PreprocessConfig load_preprocess_config(const std::filesystem::path& path) {
  const json config = read_json(path);
  PreprocessConfig pre;
  pre.shortest_edge = edge(member(config, "size"), "shortest_edge");
  const json& crop = member(config, "crop_size");
  // Handled here and not in edge because height and width may differ; a plain number means a
  // square crop.
  if (crop.is_object()) {
    pre.crop_height = size_at(crop, "height");
    pre.crop_width = size_at(crop, "width");
  } else {
    pre.crop_height = pre.crop_width = edge(crop, "crop_size");
  }
  pre.rescale_factor = float_at(config, "rescale_factor", pre.rescale_factor);
  pre.mean = triple(config, "image_mean");
  pre.std = triple(config, "image_std");
  for (const float s : pre.std) {
    // preprocess divides by these. The test is made on the float, so a tiny number that rounds to
    // 0 is refused too, and the negated form also catches NaN.
    if (!(s > 0)) fail("image_std is not positive");
  }
  // Resampling other than bicubic (3) would give the model pixels it was
  // not trained on.
  const auto resample = config.find("resample");
  // A file without the key is accepted and taken to mean bicubic.
  if (resample != config.end() && *resample != 3) fail("unsupported resample");
  return pre;
}

}  // namespace tarvimo::clip
