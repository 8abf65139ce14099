#include "tarvimo_sync/classify/folder_classifier.h"

#include <optional>

#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/text.h"

namespace tarvimo {

const std::array<std::vector<std::string>, 8> FOLDER_HINT = {{
    {"人像", "portrait", "人物", "写真", "婚纱", "儿童"},
    {"风景", "风光", "landscape", "山水", "自然"},
    {"建筑", "architect", "城市", "古建", "街景"},
    {"纪实", "street", "生活", "日常", "记录", "documentary"},
    {"生态", "动物", "鸟", "bird", "wildlife", "昆虫"},
    {"航拍", "无人机", "aerial", "drone", "俯拍"},
    {"夜景", "night", "夜", "星空", "银河"},
    {"植物", "花", "flower", "plant", "botanic", "微距"},
}};

namespace {

// The earliest category in table order whose keyword `lowered` contains.
std::optional<std::string> match_keywords(const std::string& lowered) {
  for (size_t i = 0; i < CATS.size(); ++i) {
    for (const auto& keyword : FOLDER_HINT[i]) {
      if (lowered.find(keyword) != std::string::npos) return CATS[i];
    }
  }
  return std::nullopt;
}

// The folder components of `path`, outermost first, after the platform's
// lexical normalisation (repeated separators collapse, "." goes, ".."
// cancels the component before it); the last component, the file name, is
// dropped. The file system is never touched.
std::vector<std::string> folder_components(const std::string& path) {
  const auto normal = path_from_utf8(path).lexically_normal();
  std::vector<std::string> parts;
  for (const auto& part : normal) parts.push_back(path_to_utf8(part));
  if (!parts.empty()) parts.pop_back();
  return parts;
}

}  // namespace

std::pair<std::string, double> by_folder(const std::string& path) {
  const auto folders = folder_components(path);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto category = match_keywords(to_lower(*it))) return {*category, 1.0};
  }
  if (auto category = match_keywords(to_lower(path))) return {*category, 0.6};
  return {FALLBACK_CATEGORY, 0.3};
}

}  // namespace tarvimo
