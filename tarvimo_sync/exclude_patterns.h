// The user's exclude patterns: glob patterns that leave photos out of the
// scan. A pattern is matched without regard to case against a photo's path
// below its root, "/" between names on every system: "*" stands for any
// run of characters within one name, "?" for one character, and "**" (a
// whole name of its own) for any number of folders. A pattern without "/"
// is matched against every name on the path ("private", "*.tif"); one with
// "/" against the path from the root, where matching its first folders
// leaves out all below them ("2019/**/raw", "/tmp"). Immutable once made;
// safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarvimo_sync/errors.h"

namespace tarvimo {

// A pattern that cannot be used; the message names it and why.
class ExcludePatternError : public Error {
 public:
  explicit ExcludePatternError(const std::string& message)
      : Error(message, "ExcludePatternError") {}
};

class ExcludePatterns {
 public:
  ExcludePatterns() = default;
  // Throws ExcludePatternError for an empty pattern, three or more "*" in a
  // row, or "**" standing beside other characters in a name.
  explicit ExcludePatterns(const std::vector<std::string>& patterns);

  bool empty() const { return patterns_.empty(); }

  // Whether a pattern matches `relative`, a path below its root with "/"
  // between names (and none at either end).
  bool matches(std::string_view relative) const;

 private:
  struct Pattern {
    bool anchored = false;              // matched from the root, else name by name
    std::vector<std::u32string> names;  // in lower case; U"**" for any folders
  };
  std::vector<Pattern> patterns_;
};

}  // namespace tarvimo
