// Values of the progress file and its journal, built straight from a JSON
// parser's events into the one compact layout (json_style.h), so that a
// value costs memory by its text, never by its shape: an array of a
// million zeros takes three bytes a zero, not a document node each. With
// the limits of a state item, a value that no item could hold is refused
// while it is read, before it is built. Not thread-safe: one builder per
// value being read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvimo_sync/json_style.h"

namespace tarvimo {

// An item sits two levels down in the progress file (the top level, then
// "items"), so its own nesting may take all but two of the levels any
// stored document may have. A journal line holds it one level down and
// checks this same figure, so that what it replays can always be saved.
inline constexpr int kMaxItemDepth = kMaxJsonDepth - 2;

// What one state item may hold. The photo task writes a few short texts; a
// text longer than the longest path, an array, or an item of more than a
// few kilobytes comes from no run of this program.
struct StoredLimits {
  size_t max_bytes;       // the whole value, its texts counted unescaped
  size_t max_text_bytes;  // any one text or key
  size_t max_elements;    // any one array
  int max_depth;          // nesting, the value itself counted as 1
};
inline constexpr StoredLimits ITEM_LIMITS{8 << 10, 4096, 64, kMaxItemDepth};
inline constexpr StoredLimits NO_LIMITS{~size_t{0}, ~size_t{0}, ~size_t{0}, kMaxJsonDepth};

// Builds one value in the compact layout as dump_compact writes the value
// an ordered DOM parser would build: members in their order, a repeated
// key keeping its first place and its last value. Every call returns false
// once the value went past `limits`; the builder then takes no further
// call.
class StoredValueBuilder {
 public:
  explicit StoredValueBuilder(const StoredLimits& limits) : limits_(limits) {}

  bool put(const Json& scalar);
  bool put_text(std::string_view text);
  bool open_object();
  bool open_array();
  bool close();
  bool key(std::string_view name);

  // The value is complete: a scalar put, or its outermost container closed.
  bool done() const { return done_; }
  std::string take() { return std::move(text_); }

 private:
  struct Frame {
    bool object;
    std::string text;  // an array's elements so far, "[" included
    std::vector<std::pair<std::string, std::string>> members;  // an object's
    std::unordered_map<std::string, size_t> index;             // built once it grows
    size_t elements = 0;
    size_t slot = 0;  // the member the next value goes to
  };

  bool deliver(std::string value);
  bool count(size_t bytes);
  bool fail();

  StoredLimits limits_;
  std::vector<Frame> stack_;
  std::string text_;
  size_t bytes_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace tarvimo
