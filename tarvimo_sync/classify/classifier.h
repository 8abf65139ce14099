// The Classifier of one run: resolves the classification mode once at
// construction ("auto" and "clip" try the semantic tier; "folder", "off"
// and any other text load nothing) and gives every photo of a batch its
// category. Used on the run's own thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tarvimo_sync/classify/categories.h"
#include "tarvimo_sync/classify/semantic_classifier.h"

namespace tarvimo {

// Confidence written for every photo in mode "off": the same as the
// folder-name tier's own fallback to "纪实", since nothing was recognised.
inline constexpr double OFF_CONFIDENCE = 0.3;

class Classifier {
 public:
  // Throws Error with the three-line install message when mode "clip" cannot
  // be served. May log the semantic tier's lines and the "auto" hint.
  // The semantic tier decodes HEIF and JPEG XL photos only when `formats`
  // is ALL. `activity` and `stop` reach the model's download, as
  // SemanticClassifier::try_load tells (Interrupted passes through).
  explicit Classifier(std::string mode = "auto", PhotoFormats formats = PhotoFormats::STANDARD,
                      const ActivityCallback& activity = {}, const StopToken* stop = nullptr);

  // "clip", "folder", "off", or the text given, unchanged.
  const std::string& mode() const { return mode_; }

  // One result per path, in order; an empty batch gives an empty list. The
  // semantic tier takes the whole batch in one call, looking at `stop` (may
  // be null) between its steps: Interrupted is the only exception.
  std::vector<ClassResult> classify_batch(const std::vector<std::filesystem::path>& paths,
                                          const StopToken* stop = nullptr);

 private:
  bool _try_load_clip(const ActivityCallback& activity, const StopToken* stop);

  std::string mode_;
  PhotoFormats formats_;
  std::unique_ptr<SemanticClassifier> semantic_;
};

}  // namespace tarvimo
