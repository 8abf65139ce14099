// Zero-shot filing into CATS: four English prompts per category become one
// category vector, and a photo goes to the category whose vector best
// matches its image vector. The embedders are passed in, so the model is
// called only where these functions say. Stateless; thread-safe as far as
// the embedders are.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvimo_sync/analysis/photo_header.h"
#include "tarvimo_sync/classify/categories.h"
#include "tarvimo_sync/classify/clip/kernels.h"
#include "tarvimo_sync/classify/clip/model_config.h"
#include "tarvimo_sync/stop_token.h"

namespace tarvimo::clip {

// Four prompts per category, in CATS order, used exactly as written.
extern const std::array<std::array<const char*, 4>, 8> PROMPTS;

// Kind of a batch failure found in the model's output (a zero or non-finite
// vector), which would otherwise file photos by NaN.
inline constexpr const char* MODEL_OUTPUT_ERROR = "ModelOutputError";

// Eight rows, one per category in CATS order, each as wide as the
// embedding space.
using CategoryVectors = std::vector<std::vector<double>>;

// Embeds a list of texts together: one row per text.
using TextEmbedder = std::function<Matrix(const std::vector<std::string>& texts)>;
// Embeds `count` pre-processed images together: one row per image.
using ImageEmbedder = std::function<Matrix(const std::vector<float>& pixels, size_t count)>;

// Per category: its four prompts in one call, each vector divided by its
// L2 length, the four averaged (and not normalised again).
CategoryVectors category_vectors(const TextEmbedder& embed);

// The result for one image vector: logits are 100 times the dot product of
// the unit image vector with each category vector; the category is the
// earliest of the highest softmax probabilities; confidence and scores are
// rounded to 4 decimals. Throws Error of kind ModelOutputError on a zero
// or non-finite vector.
ClassResult score_image(const std::vector<float>& image_vector, const CategoryVectors& categories);

// How the photos of a batch become the model's input.
struct BatchInput {
  PhotoFormats formats = PhotoFormats::STANDARD;
  const ComputeThreads* threads = nullptr;  // decode and pre-process on these; null: the caller
  const StopToken* stop = nullptr;          // looked at before each photo; may be null
};

// One entry per path: a photo that cannot be decoded gets nullopt without
// a line; when nothing decodes the embedder is not called. A failure while
// pre-processing, embedding or scoring logs "    [识别异常] <kind>，本批改用
// 文件夹分类" and gives nullopt for the whole batch. Throws nothing but
// Interrupted, from `input.stop` or from the embedder.
std::vector<std::optional<ClassResult>> classify_photos(
    const std::vector<std::filesystem::path>& paths, const PreprocessConfig& preprocess_config,
    const ImageEmbedder& embed, const CategoryVectors& categories, const BatchInput& input = {});

}  // namespace tarvimo::clip
