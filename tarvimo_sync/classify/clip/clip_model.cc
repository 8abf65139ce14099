/*
 * Turns preprocessed pixels and token ids into rows of one embedding space, with a transformer
 * tower for each. The constructor looks up the tensors by name as pointers into the mapped
 * weights, then packs the vision tower's products where that pays. Both embed calls take the same
 * path: embeddings plus positions go into the workspace's x, encode rewrites x layer by layer, and
 * one row per input is pooled, normalised and projected. Image calls share one kept workspace,
 * text calls make their own. Once the text tower is released, text calls are refused while image
 * calls go on.
 */
#include "tarvimo_sync/classify/clip/clip_model.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tarvimo_sync/classify/clip/blas.h"
#include "tarvimo_sync/errors.h"

namespace tarvimo::clip {
namespace {

[[noreturn]] void bad_input(const std::string& detail) {
  throw Error("模型输入无效：" + detail, MODEL_INPUT_ERROR);
}

// The patches of `count` images as rows of c·p·p values, in the order of
// the patch convolution's weight (channel, row, column), so that the
// embedding becomes one matrix product.
void unfold_patches(const std::vector<float>& pixels, size_t count, size_t image_size, size_t patch,
                    const ComputeThreads& threads, Matrix& patches) {
  // An image of 224 with patches of 32 gives side 7, so 49 rows of 3 · 32 · 32 = 3072 values per
  // image.
  const size_t side = image_size / patch;
  patches.rows = count * side * side;
  patches.cols = 3 * patch * patch;
  patches.data.resize(patches.rows * patches.cols);
  threads.for_each(count, [&](size_t n) {
    const float* image = pixels.data() + n * 3 * image_size * image_size;
    for (size_t py = 0; py < side; ++py) {
      for (size_t px = 0; px < side; ++px) {
        // Rows run by image, then patch row, then patch column: with side 7, patch (2, 3) of image
        // 1 is row (7 + 2) · 7 + 3 = 66. No two images share a row, so the tasks write without
        // locks.
        float* out = patches.row((n * side + py) * side + px);
        for (size_t c = 0; c < 3; ++c) {
          for (size_t y = 0; y < patch; ++y) {
            const float* src = image + (c * image_size + py * patch + y) * image_size + px * patch;
            std::memcpy(out + (c * patch + y) * patch, src, patch * sizeof(float));
          }
        }
      }
    }
  });
}

}  // namespace

ClipModel::ClipModel(const ModelConfig& config, std::unique_ptr<SafetensorsFile> weights,
                     size_t threads)
    : config_(config), threads_(threads), weights_(std::move(weights)) {
  // Comes first so that a system without OpenBLAS fails the construction, before any tensor is
  // looked up.
  load_blas();
  const size_t dt = config.text.hidden_size;
  const size_t dv = config.vision.hidden_size;
  const size_t patch = config.patch_size;
  text_ = load_tower("text_model.encoder.layers.", config.text);
  vision_ = load_tower("vision_model.encoder.layers.", config.vision);
  token_embedding_ =
      weights_->f32("text_model.embeddings.token_embedding.weight", {config.vocab_size, dt});
  text_positions_ = weights_->f32("text_model.embeddings.position_embedding.weight",
                                  {config.max_position_embeddings, dt});
  text_final_norm_ = load_norm("text_model.final_layer_norm", dt);
  text_projection_ = load_linear("text_projection", dt, config.projection_dim, false);
  class_embedding_ = weights_->f32("vision_model.embeddings.class_embedding", {dv});
  // The convolution's weight has four dimensions, which load_linear's shape check would not
  // accept. Its rows are contiguous, so it serves as a dv × (3 · patch · patch) matrix over the
  // rows of unfold_patches.
  patch_embedding_.weight =
      weights_->f32("vision_model.embeddings.patch_embedding.weight", {dv, 3, patch, patch});
  patch_embedding_.in = 3 * patch * patch;
  patch_embedding_.out = dv;
  vision_positions_ = weights_->f32("vision_model.embeddings.position_embedding.weight",
                                    {config.vision_tokens(), dv});
  pre_norm_ = load_norm("vision_model.pre_layrnorm", dv);
  post_norm_ = load_norm("vision_model.post_layernorm", dv);
  visual_projection_ = load_linear("visual_projection", dv, config.projection_dim, false);
  // Must follow the loads above: it reads the weight pointers they set and then replaces them.
  pack_vision_tower();
}

// The vision tower runs for every batch, so its weights are packed for the
// products once, here, each on a compute thread of its own, and the mapped
// original of each is given back as soon as it is packed (the text tower,
// run once per load, keeps OpenBLAS on the mapped weights). Each task
// discards only its own tensor, which no other task reads. Without a vector
// kernel for them (another processor family, or one without AVX2), the
// packed products would be slower than OpenBLAS's own, and all stay there.
void ClipModel::pack_vision_tower() {
  if (PackedMatrix::kernels().front() == PackedMatrix::Kernel::PLAIN) return;
  // Points into vision_.layers, which must not grow or move while the tasks run. The names have to
  // match those given to load_tower, as they select the tensor to discard.
  std::vector<std::pair<Linear*, std::string>> layers;
  const std::string prefix = "vision_model.encoder.layers.";
  for (size_t i = 0; i < vision_.layers.size(); ++i) {
    const std::string p = prefix + std::to_string(i) + ".";
    Layer& layer = vision_.layers[i];
    // Only the first element spells out std::pair; the braces after it take their type from that
    // one.
    for (auto [linear, name] : {std::pair{&layer.q, "self_attn.q_proj"},
                                {&layer.k, "self_attn.k_proj"},
                                {&layer.v, "self_attn.v_proj"},
                                {&layer.out, "self_attn.out_proj"},
                                {&layer.fc1, "mlp.fc1"},
                                {&layer.fc2, "mlp.fc2"}}) {
      layers.emplace_back(linear, p + name + ".weight");
    }
  }
  layers.emplace_back(&patch_embedding_, "vision_model.embeddings.patch_embedding.weight");
  layers.emplace_back(&visual_projection_, "visual_projection.weight");
  // Sized before the tasks start, so each fills its own slot and none moves the vector under
  // another.
  packed_.resize(layers.size());
  threads_.for_each(layers.size(), [&](size_t i) {
    Linear& layer = *layers[i].first;
    // Packing reads the mapped weight, so it has to end before the pointer is cleared and the
    // pages are given back. packed_ owns the result; the layer merely borrows it.
    packed_[i] = std::make_unique<PackedMatrix>(layer.weight, layer.out, layer.in);
    layer.packed = packed_[i].get();
    layer.weight = nullptr;
    weights_->discard([&](const std::string& name) { return name == layers[i].second; });
  });
}

Linear ClipModel::load_linear(const std::string& name, size_t in, size_t out, bool bias) const {
  Linear layer;
  // Stored as one row per output, hence {out, in} and not {in, out}.
  layer.weight = weights_->f32(name + ".weight", {out, in});
  layer.bias = bias ? weights_->f32(name + ".bias", {out}) : nullptr;
  layer.in = in;
  layer.out = out;
  return layer;
}

Norm ClipModel::load_norm(const std::string& name, size_t width) const {
  return {weights_->f32(name + ".weight", {width}), weights_->f32(name + ".bias", {width})};
}

ClipModel::Tower ClipModel::load_tower(const std::string& prefix, const TowerConfig& config) const {
  // The tower carries a copy of its config, from which encode takes the head count and the norm's
  // epsilon.
  Tower tower{config, {}};
  const size_t d = config.hidden_size;
  for (size_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string p = prefix + std::to_string(i) + ".";
    Layer layer;
    layer.norm1 = load_norm(p + "layer_norm1", d);
    layer.q = load_linear(p + "self_attn.q_proj", d, d, true);
    layer.k = load_linear(p + "self_attn.k_proj", d, d, true);
    layer.v = load_linear(p + "self_attn.v_proj", d, d, true);
    layer.out = load_linear(p + "self_attn.out_proj", d, d, true);
    layer.norm2 = load_norm(p + "layer_norm2", d);
    layer.fc1 = load_linear(p + "mlp.fc1", d, config.intermediate_size, true);
    layer.fc2 = load_linear(p + "mlp.fc2", config.intermediate_size, d, true);
    tower.layers.push_back(layer);
  }
  return tower;
}

void ClipModel::encode(const Tower& tower, Workspace& work, size_t batch, size_t seq, bool causal,
                       const uint8_t* key_mask, const StopToken* stop) const {
  const float eps = tower.config.layer_norm_eps;
  Matrix& x = work.x;
  Matrix &h = work.h, &q = work.q, &k = work.k, &v = work.v;
  Matrix &mixed = work.mixed, &hidden = work.hidden;
  for (const Layer& layer : tower.layers) {
    // A stop takes effect after at most one layer of the whole batch. It leaves x half-way through
    // the tower, but embed_patches sizes and rewrites x at the start of the next call.
    if (stop != nullptr) stop->throw_if_requested();
    // Each product finds its bias in place, or adds it in its kernel, so
    // that no pass over the outputs follows a product.
    layer_norm_then(x, layer.norm1, eps, h, {{&q, &layer.q}, {&k, &layer.k}, {&v, &layer.v}},
                    &layer.out, threads_);
    accumulate(h, {{&q, &layer.q}, {&k, &layer.k}, {&v, &layer.v}}, threads_);
    attention(q, k, v, batch, seq, tower.config.num_attention_heads, causal, key_mask, mixed,
              threads_);
    // x still holds the layer's input here, since the norm wrote to h; the attention's output is
    // added to it. The fully connected half below follows the same pattern.
    accumulate(mixed, {{&x, &layer.out, /*residual=*/true}}, threads_);
    layer_norm_then(x, layer.norm2, eps, h, {{&hidden, &layer.fc1}}, &layer.fc2, threads_);
    accumulate(h, {{&hidden, &layer.fc1}}, threads_, Activation::QUICK_GELU);
    accumulate(hidden, {{&x, &layer.fc2, /*residual=*/true}}, threads_);
  }
}

// One row per token, the class token first in each image.
void ClipModel::embed_patches(const std::vector<float>& pixels, size_t count,
                              Workspace& work) const {
  const size_t d = config_.vision.hidden_size;
  const size_t patches = config_.patches_per_side() * config_.patches_per_side();
  // Has to equal vision_tokens(), which sized the position table and which embed_images passes to
  // encode. 49 patches make 50 rows.
  const size_t seq = patches + 1;
  unfold_patches(pixels, count, config_.image_size, config_.patch_size, threads_, work.patches);
  linear(work.patches, patch_embedding_, work.embedded, threads_);
  const Matrix& embedded = work.embedded;
  Matrix& x = work.x;
  x.rows = count * seq;
  x.cols = d;
  // A batch of the same size reuses the storage with its old values; the loop below overwrites
  // each of them.
  x.data.resize(x.rows * d);
  threads_.for_each(count, [&](size_t n) {
    for (size_t t = 0; t < seq; ++t) {
      // The patch rows have no class token, so the two numberings drift apart by one per image:
      // with 49 patches, token 1 of image 1 reads row 49 and writes row 51.
      const float* token = t == 0 ? class_embedding_ : embedded.row(n * patches + t - 1);
      const float* position = vision_positions_ + t * d;
      float* out = x.row(n * seq + t);
      for (size_t c = 0; c < d; ++c) out[c] = token[c] + position[c];
    }
  });
}

Matrix ClipModel::embed_images(const std::vector<float>& pixels, size_t count,
                               const StopToken* stop) const {
  const size_t size = config_.image_size;
  // unfold_patches reads by computed offsets without checks of its own, so the size is settled
  // here: one image of 224 needs 150528 values.
  if (count == 0 || pixels.size() != count * 3 * size * size)
    bad_input("pixel count does not match the images");
  const size_t d = config_.vision.hidden_size;
  const size_t seq = config_.vision_tokens();

  // Const calls write to this shared workspace, so two at once would overwrite each other's
  // matrices.
  Workspace& work = vision_work_;
  embed_patches(pixels, count, work);
  const Matrix& x = work.x;
  // Normalises in place: x and work.x are the same matrix.
  layer_norm(x, pre_norm_, config_.vision.layer_norm_eps, work.x, threads_);
  encode(vision_, work, count, seq, /*causal=*/false, nullptr, stop);

  Matrix pooled(count, d);
  // Only the class token's row stands for the image. Pooling before the norm leaves just `count`
  // rows to normalise and project.
  for (size_t n = 0; n < count; ++n) std::copy_n(x.row(n * seq), d, pooled.row(n));
  layer_norm(pooled, post_norm_, config_.vision.layer_norm_eps, pooled, threads_);
  Matrix projected;
  linear(pooled, visual_projection_, projected, threads_);
  return projected;
}

Matrix ClipModel::embed_texts(const TokenBatch& tokens) const {
  const size_t count = tokens.count;
  const size_t seq = tokens.length;
  if (count == 0 || seq == 0 || tokens.ids.size() != count * seq ||
      tokens.mask.size() != count * seq) {
    bad_input("token batch is malformed");
  }
  // Comes before the embedding tables are read, whose pointers are null after the release.
  if (text_.layers.empty()) bad_input("text tower released");
  // The position table has max_position_embeddings rows; a longer text would read past its end.
  if (seq > config_.max_position_embeddings) bad_input("text longer than the model's limit");
  const size_t d = config_.text.hidden_size;
  // Used once per load: the text tower's matrices go with the call.
  Workspace work;
  Matrix& x = work.x;
  x = Matrix(count * seq, d);
  for (size_t i = 0; i < count * seq; ++i) {
    const int32_t id = tokens.ids[i];
    // The id is used as a row number of the embedding table, so only 0 to vocab_size − 1 may pass.
    if (id < 0 || static_cast<size_t>(id) >= config_.vocab_size)
      bad_input("token id outside the vocabulary");
    const float* token = token_embedding_ + static_cast<size_t>(id) * d;
    // Positions start again with each text: at seq 77, i = 80 is position 3 of text 1.
    const float* position = text_positions_ + (i % seq) * d;
    float* out = x.row(i);
    for (size_t c = 0; c < d; ++c) out[c] = token[c] + position[c];
  }
  encode(text_, work, count, seq, /*causal=*/true, tokens.mask.data(), nullptr);

  Matrix pooled(count, d);
  for (size_t n = 0; n < count; ++n) {
    const auto row = tokens.ids.begin() + static_cast<ptrdiff_t>(n * seq);
    // max_element returns the first of equal maxima, so padding that repeats the end token's id
    // does not move the result: ids 5, 2, 9, 9 give 2. As attention is causal, that row has seen
    // the text up to its end token and nothing after it.
    const size_t end =
        static_cast<size_t>(std::max_element(row, row + static_cast<ptrdiff_t>(seq)) - row);
    std::copy_n(x.row(n * seq + end), d, pooled.row(n));
  }
  layer_norm(pooled, text_final_norm_, config_.text.layer_norm_eps, pooled, threads_);
  Matrix projected;
  linear(pooled, text_projection_, projected, threads_);
  return projected;
}

void ClipModel::release_text_tower() {
  // The empty layer list is what embed_texts recognises the release by.
  text_.layers.clear();
  weights_->discard([](const std::string& name) {
    return name.starts_with("text_model.") || name.starts_with("text_projection.");
  });
  // These pointed into the tensors just discarded, so they are cleared with them.
  token_embedding_ = nullptr;
  text_positions_ = nullptr;
  text_final_norm_ = {};
  text_projection_ = {};
}

}  // namespace tarvimo::clip
