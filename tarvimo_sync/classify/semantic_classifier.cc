// Built with the semantic classifier (TARVIMO_CLIP on): the model runtime
// is this library's own CLIP code, so it is always present, and the model
// comes from the hub cache or is fetched into it.
#include "tarvimo_sync/classify/semantic_classifier.h"

#include "tarvimo_sync/classify/clip/clip_model.h"
#include "tarvimo_sync/classify/clip/compute_threads.h"
#include "tarvimo_sync/classify/clip/hub.h"
#include "tarvimo_sync/classify/clip/zero_shot.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"

namespace tarvimo {
namespace {

constexpr const char* LOADING_LINE = "  正在载入 AI 识别模型（首次约需下载 600MB，请耐心等待）...";
constexpr const char* READY_LINE = "  AI 识别模型就绪";
constexpr const char* LOAD_FAILURE_HEAD = "  AI 模型载入失败（";
constexpr const char* LOAD_FAILURE_TAIL = "），改用文件夹分类";

// The published files of the model, small ones first: the first reply
// names the revision, and a cut download of the large file leaves the
// small ones in place for the next attempt.
const std::vector<std::string> MODEL_FILES = {"config.json", "preprocessor_config.json",
                                              "vocab.json", "merges.txt", "model.safetensors"};
constexpr const char* WEIGHTS_FILE = "model.safetensors";

class ClipClassifier final : public SemanticClassifier {
 public:
  ClipClassifier(const std::filesystem::path& snapshot, size_t threads)
      : model_(clip::load_model_config(snapshot / "config.json"),
               std::make_unique<clip::SafetensorsFile>(snapshot / WEIGHTS_FILE), threads),
        preprocess_(clip::load_preprocess_config(snapshot / "preprocessor_config.json")) {
    if (preprocess_.crop_height != model_.config().image_size ||
        preprocess_.crop_width != model_.config().image_size ||
        preprocess_.shortest_edge < preprocess_.crop_height) {
      throw Error("预处理尺寸与模型不符", clip::CONFIG_ERROR);
    }
    // The texts are the fixed prompts: once their vectors are made, the
    // tokenizer and the text tower have nothing more to do.
    const clip::Tokenizer tokenizer(snapshot / "vocab.json", snapshot / "merges.txt");
    categories_ = clip::category_vectors([&](const std::vector<std::string>& texts) {
      return model_.embed_texts(
          tokenizer.encode_batch(texts, model_.config().max_position_embeddings));
    });
    model_.release_text_tower();
  }

  std::vector<std::optional<ClassResult>> classify(const std::vector<std::filesystem::path>& paths,
                                                   PhotoFormats formats,
                                                   const StopToken* stop) override {
    return clip::classify_photos(paths, preprocess_,
                                 [this, stop](const std::vector<float>& pixels, size_t count) {
                                   return model_.embed_images(pixels, count, stop);
                                 },
                                 categories_, {formats, &model_.threads(), stop});
  }

 private:
  clip::ClipModel model_;
  clip::PreprocessConfig preprocess_;
  clip::CategoryVectors categories_;
};

}  // namespace

std::unique_ptr<SemanticClassifier> SemanticClassifier::try_load(const ActivityCallback& activity,
                                                                 const StopToken* stop,
                                                                 size_t threads) {
  clip::give_hf_endpoint_default();
  log(LOADING_LINE);
  std::string kind;
  try {
    auto classifier = std::make_unique<ClipClassifier>(
        clip::fetch_snapshot(clip::MODEL_ID, MODEL_FILES, WEIGHTS_FILE, activity, stop),
        threads == 0 ? clip::compute_threads() : threads);
    log(READY_LINE);
    return classifier;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    kind = error_kind(e);
  } catch (...) {
    kind = "Error";
  }
  log(LOAD_FAILURE_HEAD + kind + LOAD_FAILURE_TAIL);
  return nullptr;
}

}  // namespace tarvimo
