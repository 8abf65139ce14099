// Built without the semantic classifier (TARVIMO_CLIP off): the model
// runtime is never present, so "auto" classifies by folder names.
#include <cstdlib>

#include "tarvimo_sync/build_config.h"
#include "tarvimo_sync/classify/semantic_classifier.h"

namespace tarvimo {

std::unique_ptr<SemanticClassifier> SemanticClassifier::try_load() {
  // HF_ENDPOINT gets its default even when the runtime turns out missing.
  setenv("HF_ENDPOINT", HF_MIRROR, /*overwrite=*/0);
  return nullptr;
}

}  // namespace tarvimo
