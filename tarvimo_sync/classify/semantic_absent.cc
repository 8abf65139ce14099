// Built without the semantic classifier (TARVIMO_CLIP off): the model
// runtime is never present, so "auto" classifies by folder names.
#include "tarvimo_sync/build_config.h"
#include "tarvimo_sync/classify/semantic_classifier.h"
#include "tarvimo_sync/platform/system.h"

namespace tarvimo {

std::unique_ptr<SemanticClassifier> SemanticClassifier::try_load(const ActivityCallback&,
                                                                 const StopToken*, size_t) {
  // HF_ENDPOINT gets its default even when the runtime turns out missing.
  platform::set_env_default("HF_ENDPOINT", HF_MIRROR);
  return nullptr;
}

}  // namespace tarvimo
