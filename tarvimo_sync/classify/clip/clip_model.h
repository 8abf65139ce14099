// The CLIP image-text model for inference on the CPU: the vision and text
// transformers with their projections into the shared embedding space, on
// the float32 weights of a memory-mapped safetensors file laid out like the
// hub's CLIPModel: the text tower's read in place, the vision tower's
// packed once for its products. Immutable after construction but for the
// release of the text tower; one caller at a time, whose calls run on the
// model's compute threads.
#pragma once

#include <memory>
#include <vector>

#include "tarvimo_sync/classify/clip/kernels.h"
#include "tarvimo_sync/classify/clip/model_config.h"
#include "tarvimo_sync/classify/clip/safetensors.h"
#include "tarvimo_sync/classify/clip/tokenizer.h"
#include "tarvimo_sync/stop_token.h"

namespace tarvimo::clip {

// Kind of an error about the input of an embed call.
inline constexpr const char* MODEL_INPUT_ERROR = "ModelInputError";

class ClipModel {
 public:
  // Finds every tensor the forward pass uses and checks its dtype and shape
  // against `config`; throws Error of kind SafetensorsError otherwise. The
  // arithmetic runs on `threads` threads, the caller's included. Loads
  // OpenBLAS (Error of kind BlasUnavailable) and, where the processor has
  // a vector kernel for them, packs the vision tower's weights into memory
  // of its own, giving back their mapped pages.
  ClipModel(const ModelConfig& config, std::unique_ptr<SafetensorsFile> weights,
            size_t threads = 1);

  // `pixels` holds `count` images of 3 × image_size × image_size values,
  // channel by channel, pre-processed. One row per image, projection_dim
  // wide, not normalised. `stop` (may be null) is looked at between the
  // layers: Interrupted is thrown once it is set.
  Matrix embed_images(const std::vector<float>& pixels, size_t count,
                      const StopToken* stop = nullptr) const;

  // One row per text of `tokens`. Each text is pooled at its end token, the
  // position of its highest id as the original CLIP does. Throws Error of
  // kind ModelInputError once the text tower is released.
  Matrix embed_texts(const TokenBatch& tokens) const;

  // Gives the memory of the text tower's weights back: a classifier needs
  // the text tower once, for its category vectors.
  void release_text_tower();

  const ModelConfig& config() const { return config_; }
  const ComputeThreads& threads() const { return threads_; }

 private:
  struct Layer {
    Norm norm1;
    Linear q, k, v, out;
    Norm norm2;
    Linear fc1, fc2;
  };
  struct Tower {
    TowerConfig config;
    std::vector<Layer> layers;
  };
  // The matrices a pass through a tower works in. The vision tower keeps
  // its own between calls, so that the next batch of the same size finds
  // them mapped and sized, instead of faulting in and zeroing some 20 MB.
  struct Workspace {
    Matrix patches, embedded, x, h, q, k, v, mixed, hidden;
  };

  Tower load_tower(const std::string& prefix, const TowerConfig& config) const;
  void pack_vision_tower();
  Linear load_linear(const std::string& name, size_t in, size_t out, bool bias) const;
  Norm load_norm(const std::string& name, size_t width) const;
  // Runs the encoder layers over `x`, `batch` sequences of `seq` rows.
  void encode(const Tower& tower, Workspace& work, size_t batch, size_t seq, bool causal,
              const uint8_t* key_mask, const StopToken* stop) const;
  // Puts the patch and position embeddings of `count` images into work.x.
  void embed_patches(const std::vector<float>& pixels, size_t count, Workspace& work) const;

  ModelConfig config_;
  ComputeThreads threads_;
  std::unique_ptr<SafetensorsFile> weights_;
  Tower text_;
  Tower vision_;
  const float* token_embedding_ = nullptr;
  const float* text_positions_ = nullptr;
  Norm text_final_norm_;
  Linear text_projection_;
  const float* class_embedding_ = nullptr;
  Linear patch_embedding_;
  const float* vision_positions_ = nullptr;
  Norm pre_norm_;
  Norm post_norm_;
  Linear visual_projection_;
  std::vector<std::unique_ptr<PackedMatrix>> packed_;  // the vision tower's weights
  mutable Workspace vision_work_;                      // one caller at a time
};

}  // namespace tarvimo::clip
