// The eight categories, the sections of the member's archive, and the
// classification result that every tier gives a photo.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvimo {

// Fixed order: it breaks classification ties and orders the scores, the
// distribution and the report. "纪实" is the fallback category.
inline constexpr std::array<const char*, 8> CATS = {"人像", "风景", "建筑", "纪实",
                                                    "生态", "航拍", "夜景", "植物"};
inline constexpr const char* FALLBACK_CATEGORY = "纪实";

// Probability per category, in CATS order.
using Scores = std::vector<std::pair<std::string, double>>;

struct ClassResult {
  std::string category;
  double confidence = 0.0;       // 0 to 1
  std::optional<Scores> scores;  // only the semantic classifier gives scores
};

}  // namespace tarvimo
