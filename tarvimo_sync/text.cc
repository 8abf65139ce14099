#include "tarvimo_sync/text.h"

// Only ICU's UTF-8 macros, which need no ICU library: the case mapping,
// which does, lives in text_lower.cc.
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace tarvimo {
namespace {

// Walks `text` one code point at a time with ICU's decoder, which steps over
// an invalid sequence as one unit and reports it with a negative value.
template <typename Visit>
void for_each_char(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves `i` past the unit just read, so [start, i) is its byte range and the loop
    // advances even on invalid input.
    if (!visit(start, i, c)) return;
  }
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string cut_chars(std::string_view text, size_t max_chars) {
  size_t count = 0;
  size_t end = 0;
  for_each_char(text, [&](int32_t, int32_t next, UChar32) {
    // Testing before counting makes a limit of 0 return an empty string; with a limit of 2, "a猫b"
    // ends at byte 4.
    if (count == max_chars) return false;
    ++count;
    end = static_cast<size_t>(next);
    return true;
  });
  return std::string(text.substr(0, end));
}

std::string trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string drop_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](int32_t start, int32_t next, UChar32 c) {
    if (c >= 0) out.append(text.substr(start, next - start));
    return true;
  });
  return out;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](int32_t start, int32_t next, UChar32 c) {
    out.append(c >= 0 ? text.substr(start, next - start) : std::string_view("\xEF\xBF\xBD"));
    return true;
  });
  return out;
}

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  for_each_char(text, [&](int32_t, int32_t, UChar32 c) {
    // The first invalid unit ends the walk, so a later valid one cannot overwrite the result.
    valid = c >= 0;
    return valid;
  });
  return valid;
}

std::string one_decimal(double value) {
  char buffer[64];
  // Rounding can carry into the whole part: 99.96 becomes "100.0".
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

}  // namespace tarvimo
