// Small text helpers shared by the engine: texts are UTF-8, and every cut to
// a length counts characters (code points), never bytes.
#pragma once

#include <string>
#include <string_view>

namespace tarvimo {

// The first `max_chars` code points of `text`. Invalid UTF-8 bytes count as
// one character each, so the cut never fails.
std::string cut_chars(std::string_view text, size_t max_chars);

// `text` without white space (ASCII blanks, tabs, line breaks) at both ends.
std::string trim(std::string_view text);

// Unicode lower-case mapping of UTF-8 text (Latin letters fold, Chinese stays).
std::string to_lower(std::string_view text);

// `text` with every byte sequence that is not valid UTF-8 dropped.
std::string drop_invalid_utf8(std::string_view text);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Whether `text` is valid UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

// "<count>" with one decimal, as the log lines write percentages and minutes.
std::string one_decimal(double value);

}  // namespace tarvimo
