// The sizes of a CLIP model and of its image pre-processing, read from the
// model's config.json and preprocessor_config.json, so that any model of
// the CLIP architecture loads through the same code. Plain values.
#pragma once

#include <array>
#include <filesystem>

namespace tarvimo::clip {

// Kind of every error about the two configuration files.
inline constexpr const char* CONFIG_ERROR = "ConfigError";

// One transformer tower (text or vision).
struct TowerConfig {
  size_t hidden_size = 0;
  size_t intermediate_size = 0;
  size_t num_attention_heads = 0;
  size_t num_hidden_layers = 0;
  float layer_norm_eps = 1e-5f;
  size_t head_dim() const { return hidden_size / num_attention_heads; }
};

struct ModelConfig {
  TowerConfig text;
  TowerConfig vision;
  size_t vocab_size = 0;
  size_t max_position_embeddings = 0;  // the text limit in tokens
  size_t image_size = 0;
  size_t patch_size = 0;
  size_t projection_dim = 0;
  size_t patches_per_side() const { return image_size / patch_size; }
  size_t vision_tokens() const { return patches_per_side() * patches_per_side() + 1; }
};

struct PreprocessConfig {
  size_t shortest_edge = 0;
  size_t crop_height = 0;
  size_t crop_width = 0;
  float rescale_factor = 1.0f / 255.0f;
  std::array<float, 3> mean{};
  std::array<float, 3> std{};
};

// Both throw Error of kind ConfigError on an unreadable file, a missing or
// non-positive size, or sizes that do not fit together.
ModelConfig load_model_config(const std::filesystem::path& path);
PreprocessConfig load_preprocess_config(const std::filesystem::path& path);

}  // namespace tarvimo::clip
