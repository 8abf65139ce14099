/*
 * Settles once, at construction, how photos get their category, then applies that choice to each
 * batch. The constructor leaves mode_ at "clip" only when a model was loaded, and classify_batch
 * relies on this when it dereferences semantic_. Folder names stand in for the model, for a whole
 * run or a single photo.
 */
#include "tarvimo_sync/classify/classifier.h"

#include "tarvimo_sync/classify/folder_classifier.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/paths.h"

namespace tarvimo {
namespace {

constexpr const char* AUTO_FALLBACK_HINT =
    "  提示：未检测到 AI 识别组件，自动改用「按文件夹名分类」";
constexpr const char* CLIP_MISSING =
    "未安装 AI 识别组件。请先运行：\n"
    "  scripts/setup && cmake -S . -B build -DTARVIMO_CLIP=ON && cmake --build build\n"
    "或改用 --classify folder（按文件夹名分类）";

ClassResult folder_result(const std::filesystem::path& path) {
  auto [category, confidence] = by_folder(path_to_utf8(path));
  return {category, confidence, std::nullopt};
}

}  // namespace

Classifier::Classifier(std::string mode, PhotoFormats formats, const ActivityCallback& activity,
                       const StopToken* stop)
    : mode_(std::move(mode)), formats_(formats) {
  if (mode_ != "auto" && mode_ != "clip") return;
  if (_try_load_clip(activity, stop)) {
    mode_ = "clip";
    return;
  }
  // mode_ still holds the caller's text here, so an explicit "clip" fails while "auto" goes on to
  // folder names.
  if (mode_ == "clip") throw Error(CLIP_MISSING, "ClipUnavailable");
  log(AUTO_FALLBACK_HINT);
  mode_ = "folder";
}

bool Classifier::_try_load_clip(const ActivityCallback& activity, const StopToken* stop) {
  semantic_ = SemanticClassifier::try_load(activity, stop);
  return semantic_ != nullptr;
}

std::vector<ClassResult> Classifier::classify_batch(const std::vector<std::filesystem::path>& paths,
                                                    const StopToken* stop) {
  std::vector<ClassResult> results;
  results.reserve(paths.size());
  if (mode_ == "off") {
    for (size_t i = 0; i < paths.size(); ++i)
      results.push_back({FALLBACK_CATEGORY, OFF_CONFIDENCE, std::nullopt});
    return results;
  }
  // A mode text that is neither "off" nor "clip" also ends up here.
  if (mode_ != "clip" || paths.empty()) {
    for (const auto& path : paths) results.push_back(folder_result(path));
    return results;
  }
  auto semantic = semantic_->classify(paths, formats_, stop);
  for (size_t i = 0; i < paths.size(); ++i) {
    // The size test must come first: with 3 paths and 2 results, the third photo goes by its
    // folder.
    results.push_back(i < semantic.size() && semantic[i] ? *semantic[i] : folder_result(paths[i]));
  }
  return results;
}

}  // namespace tarvimo
