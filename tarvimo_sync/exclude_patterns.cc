#include "tarvimo_sync/exclude_patterns.h"

#include <algorithm>

#include "tarvimo_sync/text.h"

namespace tarvimo {
namespace {

constexpr const char* EMPTY_PATTERN = "不能是空的";
constexpr const char* TOO_MANY_STARS = "不能连写三个及以上的 *";
constexpr const char* LOOSE_DOUBLE_STAR = "** 只能单独占一级（如 a/**/b）";

[[noreturn]] void refuse(const std::string& pattern, const char* why) {
  throw ExcludePatternError("排除规则 \"" + pattern + "\" 无效：" + why);
}

// UTF-8 into code points, so that "?" stands for one character. A byte
// that starts no valid sequence counts as one character of its own.
std::u32string code_points(std::string_view text) {
  std::u32string points;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 0;
    bool valid = length > 0 && i + length <= text.size();
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3F);
    }
    if (!valid) {
      points.push_back(0xDC00 + lead);  // a lone surrogate: never a real character
      ++i;
      continue;
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

std::vector<std::u32string> split_names(std::string_view path) {
  std::vector<std::u32string> names;
  size_t begin = 0;
  for (;;) {
    const size_t slash = path.find('/', begin);
    const std::string_view name = path.substr(begin, slash - begin);
    if (!name.empty()) names.push_back(code_points(to_lower(name)));
    if (slash == std::string_view::npos) return names;
    begin = slash + 1;
  }
}

// "*" and "?" within one name. Iterative with one point to go back to,
// so that no pattern costs more than length times length.
bool name_matches(const std::u32string& pattern, const std::u32string& name) {
  size_t p = 0, n = 0, star = std::u32string::npos, star_at = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      star_at = n;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      n = ++star_at;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

// Whether `pattern` matches the first names of `names` from `n` on (all
// of them, or a leading part: a folder left out takes all below it).
bool leading_names_match(const std::vector<std::u32string>& pattern, size_t p,
                         const std::vector<std::u32string>& names, size_t n) {
  if (p == pattern.size()) return n > 0;
  if (pattern[p] == U"**") {
    for (size_t skip = n; skip <= names.size(); ++skip) {
      if (leading_names_match(pattern, p + 1, names, skip)) return true;
    }
    return false;
  }
  return n < names.size() && name_matches(pattern[p], names[n]) &&
         leading_names_match(pattern, p + 1, names, n + 1);
}

}  // namespace

ExcludePatterns::ExcludePatterns(const std::vector<std::string>& patterns) {
  for (const std::string& text : patterns) {
    const std::string trimmed = trim(text);
    if (trimmed.empty() || trimmed.find_first_not_of('/') == std::string::npos)
      refuse(text, EMPTY_PATTERN);
    if (trimmed.find("***") != std::string::npos) refuse(text, TOO_MANY_STARS);
    Pattern pattern;
    pattern.names = split_names(trimmed);
    // A "/" at the end only says "a folder", which every name on the path
    // but the last is anyway.
    pattern.anchored =
        trimmed.substr(0, trimmed.find_last_not_of('/')).find('/') != std::string::npos;
    for (const std::u32string& name : pattern.names) {
      if (name != U"**" && name.find(U"**") != std::u32string::npos)
        refuse(text, LOOSE_DOUBLE_STAR);
    }
    patterns_.push_back(std::move(pattern));
  }
}

bool ExcludePatterns::matches(std::string_view relative) const {
  if (patterns_.empty()) return false;
  const std::vector<std::u32string> names = split_names(relative);
  return std::any_of(patterns_.begin(), patterns_.end(), [&](const Pattern& pattern) {
    if (pattern.anchored) return leading_names_match(pattern.names, 0, names, 0);
    if (pattern.names.front() == U"**") return !names.empty();
    return std::any_of(names.begin(), names.end(), [&](const std::u32string& name) {
      return name_matches(pattern.names.front(), name);
    });
  });
}

}  // namespace tarvimo
