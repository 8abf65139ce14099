// Speed and memory of the CLIP runtime on a model of the real ViT-B/32
// sizes with random weights (made by clip_bench_peer.py make <dir>):
// loading from the hub cache, images per second for batches of 8, the
// matrix-product bound of the same work, whole batches of the photos that
// clip_bench.sh painted into <dir>/photos, and peak memory. Writes one
// batch's input and output for the PyTorch peer to compare. Run by
// bench/clip_bench.sh; never asserts timings.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvimo_sync/classify/clip/blas.h"
#include "tarvimo_sync/classify/clip/clip_model.h"
#include "tarvimo_sync/classify/clip/compute_threads.h"
#include "tarvimo_sync/classify/clip/packed_matrix.h"
#include "tarvimo_sync/classify/semantic_classifier.h"

namespace {

namespace fs = std::filesystem;
using tarvimo::clip::ClipModel;
using tarvimo::clip::Matrix;

constexpr size_t BATCH = 8;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename Work>
double median_seconds(int runs, Work work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Values like normalised pixels, the same on every run.
std::vector<float> pixels(size_t count) {
  std::vector<float> out(count * 3 * 224 * 224);
  uint32_t state = 12345;
  for (float& v : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v = static_cast<float>(state % 4000) / 1000.0f - 2.0f;
  }
  return out;
}

void write_floats(const fs::path& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// The matrix products of one batch through the vision tower, alone, on the
// model's own weights (so that memory traffic is the same) and shared out
// over the same threads as the tower's: the floor of the tower's runtime.
// With `packed`, the weights are packed as the tower packs them; without,
// the products go through OpenBLAS, as they did before.
class GemmBound {
 public:
  GemmBound(const tarvimo::clip::ModelConfig& config, const tarvimo::clip::SafetensorsFile& weights,
            const tarvimo::clip::ComputeThreads& threads, bool packed)
      : threads_(threads) {
    const size_t rows = BATCH * config.vision_tokens();
    const size_t d = config.vision.hidden_size;
    const size_t inner = config.vision.intermediate_size;
    const size_t patch = config.patch_size;
    products_.push_back(
        {BATCH * (config.vision_tokens() - 1), d, 3 * patch * patch,
         weights.f32("vision_model.embeddings.patch_embedding.weight", {d, 3, patch, patch})});
    for (size_t i = 0; i < config.vision.num_hidden_layers; ++i) {
      const std::string p = "vision_model.encoder.layers." + std::to_string(i) + ".";
      for (const char* name :
           {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.out_proj"}) {
        products_.push_back({rows, d, d, weights.f32(p + name + ".weight", {d, d})});
      }
      products_.push_back({rows, inner, d, weights.f32(p + "mlp.fc1.weight", {inner, d})});
      products_.push_back({rows, d, inner, weights.f32(p + "mlp.fc2.weight", {d, inner})});
    }
    if (packed) {
      for (auto& p : products_) {
        packed_.push_back(std::make_unique<tarvimo::clip::PackedMatrix>(p.weight, p.n, p.k));
        p.packed = packed_.back().get();
      }
    }
    for (const auto& p : products_) {
      Matrix& x = inputs_[{p.m, p.k}];
      x = Matrix(p.m, p.k);
      std::fill(x.data.begin(), x.data.end(), 0.01f);
    }
  }

  double flops() const {
    double total = 0;
    for (const auto& p : products_) total += 2.0 * static_cast<double>(p.m * p.n * p.k);
    return total;
  }

  void run() {
    for (const auto& p : products_) {
      tarvimo::clip::linear(inputs_.at({p.m, p.k}), {p.weight, nullptr, p.k, p.n, p.packed}, c_,
                            threads_);
    }
  }

 private:
  struct Product {
    size_t m, n, k;
    const float* weight;
    const tarvimo::clip::PackedMatrix* packed = nullptr;
  };
  const tarvimo::clip::ComputeThreads& threads_;
  std::vector<Product> products_;
  std::vector<std::unique_ptr<tarvimo::clip::PackedMatrix>> packed_;
  std::map<std::pair<size_t, size_t>, Matrix> inputs_;  // by rows and width
  Matrix c_;
};

// The photos clip_bench.sh painted into <dir>/photos, in name order.
std::vector<fs::path> sample_photos(const fs::path& photos) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(photos)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The same batch's embeddings from an earlier build, when clip_bench.sh
// kept them: arithmetic changes must stay within 1e-5 of them.
void print_reference_difference(const fs::path& path, const std::vector<float>& embeds) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::vector<float> reference(embeds.size());
  in.read(reinterpret_cast<char*>(reference.data()),
          static_cast<std::streamsize>(reference.size() * sizeof(float)));
  if (in.gcount() != static_cast<std::streamsize>(reference.size() * sizeof(float))) return;
  float largest = 0.0f;
  for (size_t i = 0; i < embeds.size(); ++i)
    largest = std::max(largest, std::abs(embeds[i] - reference[i]));
  std::printf("largest difference of the embeddings against %s: %.2e\n", path.c_str(), largest);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: clip_bench <dir made by clip_bench.sh> [batches] [threads]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const int batches = argc > 2 ? std::atoi(argv[2]) : 10;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  ::setenv("HF_HOME", root.c_str(), 1);
  ::setenv("HF_HUB_OFFLINE", "1", 1);

  auto start = std::chrono::steady_clock::now();
  // The comparison runs both sides on the same thread count.
  const auto classifier =
      tarvimo::SemanticClassifier::try_load({}, nullptr, static_cast<size_t>(threads));
  const double load = seconds_since(start);
  if (classifier == nullptr) return 1;

  // Memory as a run sees it: the model loaded and batches of photos
  // classified, before this benchmark maps the weights again for itself.
  const std::vector<fs::path> paths = sample_photos(root / "photos");
  const double photos =
      median_seconds(3, [&] { classifier->classify(paths, tarvimo::PhotoFormats::STANDARD); });
  const auto camera = std::find_if(paths.begin(), paths.end(), [](const fs::path& path) {
    return path.filename().string().find("4032x3024") != std::string::npos;
  });
  if (camera == paths.end()) return 1;
  const double one_photo =
      median_seconds(5, [&] { classifier->classify({*camera}, tarvimo::PhotoFormats::STANDARD); });
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);

  const fs::path snapshot =
      root / "hub" / "models--openai--clip-vit-base-patch32" / "snapshots" / "bench";
  start = std::chrono::steady_clock::now();
  const ClipModel model(
      tarvimo::clip::load_model_config(snapshot / "config.json"),
      std::make_unique<tarvimo::clip::SafetensorsFile>(snapshot / "model.safetensors"),
      static_cast<size_t>(threads));
  const double map = seconds_since(start);

  const std::vector<float> input = pixels(BATCH);
  write_floats(root / "input.bin", input);
  const std::vector<float> embeds = model.embed_images(input, BATCH).data;
  write_floats(root / "embeds.bin", embeds);

  // The tower and its bound take turns, so that both see the same load on
  // a shared machine.
  const tarvimo::clip::SafetensorsFile weights(snapshot / "model.safetensors");
  GemmBound bound(model.config(), weights, model.threads(), /*packed=*/true);
  GemmBound blas_bound(model.config(), weights, model.threads(), /*packed=*/false);
  std::vector<double> tower_times, bound_times, blas_times;
  for (int i = 0; i < batches; ++i) {
    tower_times.push_back(median_seconds(1, [&] { model.embed_images(input, BATCH); }));
    bound_times.push_back(median_seconds(1, [&] { bound.run(); }));
    blas_times.push_back(median_seconds(1, [&] { blas_bound.run(); }));
  }
  const auto median = [](std::vector<double>& times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  const double batch = median(tower_times);
  const double gemm = median(bound_times);
  const double blas_gemm = median(blas_times);
  const double flops = bound.flops();

  std::printf("OpenBLAS kernel %s, %d threads\n", tarvimo::clip::blas_core_name().c_str(), threads);
  print_reference_difference(root / "reference_embeds.bin", embeds);
  std::printf("load from the hub cache (try_load, incl. tokenizer and category vectors): %.2f s\n",
              load);
  std::printf("weights mapped, checked and the vision tower packed: %.3f s\n", map);
  std::printf("vision tower: %.1f ms per batch of %zu, %.1f ms per image, %.2f images/s\n",
              batch * 1000, BATCH, batch * 1000 / BATCH, BATCH / batch);
  std::printf(
      "matrix products alone: %.1f ms per batch (%.0f GFLOP/s, %.2f GFLOP per image); "
      "runtime / bound = %.2f\n",
      gemm * 1000, flops / gemm / 1e9, flops / BATCH / 1e9, batch / gemm);
  std::printf("the same products through OpenBLAS: %.1f ms per batch (%.0f GFLOP/s)\n",
              blas_gemm * 1000, flops / blas_gemm / 1e9);
  std::printf("%zu sample photos in one batch (decode, pre-process, embed, score): %.0f ms\n",
              paths.size(), photos * 1000);
  std::printf("one 12 MP photo alone (decode to scores): %.0f ms\n", one_photo * 1000);
  std::printf("peak memory with the model loaded, after classifying photos: %.0f MB\n",
              static_cast<double>(usage.ru_maxrss) / 1024);
  std::printf("OURS_IMAGES_PER_SECOND=%.4f\n", BATCH / batch);
  return 0;
}
