// The semantic tier of the classifier: files a photo by what the picture
// shows, with the CLIP ViT-B/32 image-text model zero-shot. Used only on the
// run's own thread, one batch at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "tarvimo_sync/analysis/photo_header.h"
#include "tarvimo_sync/classify/categories.h"
#include "tarvimo_sync/run_settings.h"
#include "tarvimo_sync/stop_token.h"

namespace tarvimo {

class SemanticClassifier {
 public:
  virtual ~SemanticClassifier() = default;

  // Gives HF_ENDPOINT its default, tests whether the model runtime is
  // present (not present: nullptr without a line), then loads the model and
  // the category vectors, logging its lines. While the model downloads,
  // `activity` gets its progress (Kind::model_download, then Kind::ended).
  // A failed load logs its failure line and gives nullptr. Throws only
  // Interrupted, when `stop` gets set during the download: the run ends
  // there, and the part fetched is kept for the next load. The model
  // computes on `threads` threads; 0 means as many as the processors the
  // process may use.
  static std::unique_ptr<SemanticClassifier> try_load(const ActivityCallback& activity = {},
                                                      const StopToken* stop = nullptr,
                                                      size_t threads = 0);

  // One entry per path, in order: the model's result with scores, or nullopt
  // where the photo could not be decoded or the batch failed (a failed batch
  // logs its "[识别异常]" line). The photos go through the model together.
  // Throws nothing but Interrupted: `stop` (may be null) is looked at
  // between photos and between the model's layers.
  // HEIF and JPEG XL photos are decoded only when `formats` is ALL.
  virtual std::vector<std::optional<ClassResult>> classify(
      const std::vector<std::filesystem::path>& paths, PhotoFormats formats,
      const StopToken* stop = nullptr) = 0;
};

}  // namespace tarvimo
