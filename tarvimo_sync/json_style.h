// The one JSON writer of the system. Every file and body the system writes
// (progress file, photo record, semantic tags, the window's config.json)
// goes through it, so they all share one layout: members in their given
// order, ", " and ": " between members, characters outside ASCII written as
// they are, and numbers in the shortest form that reads back to the same
// double ("0.0", "1.0", "5e-05"). Stateless and thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvimo {

using Json = nlohmann::ordered_json;

// One line, no indentation, no trailing line break. Both writers throw a
// std::exception for a value nested deeper than kMaxJsonDepth.
std::string dump_compact(const Json& value);

// Two blanks per level, one member or element per line, "," with no blank
// after it, ": " after keys, "[]" and "{}" when empty, no final line break.
std::string dump_indented(const Json& value);

// Appends `text` as a JSON string in the layout above: quoted, escaped
// where JSON requires, bytes that are not UTF-8 written as U+FFFD.
void append_compact_string(std::string& out, std::string_view text);

// A double in its shortest round-trip form, with ".0" on whole values and
// exponent form below 0.0001 or from 1e16 on ("5e-05", "1e+16").
std::string format_double(double value);

// The deepest nesting of lists and objects any outside JSON may have. Deeper
// documents are refused before they are built, so no copy, comparison or
// write of a parsed value recurses further than this.
inline constexpr int kMaxJsonDepth = 64;

// Why parse_json refused a text. The message never quotes the text, which
// may hold a password: it names the line and column (both from 1) where
// the text stopped being JSON, or 0 and 0 when the nesting was too deep.
class JsonParseError : public std::runtime_error {
 public:
  JsonParseError(const std::string& message, size_t line, size_t column)
      : std::runtime_error(message), line_(line), column_(column) {}
  size_t line() const { return line_; }
  size_t column() const { return column_; }

 private:
  size_t line_;
  size_t column_;
};

// Throws JsonParseError, naming its place, when `text` holds a NUL byte.
// nlohmann's lexer takes a NUL outside a string for the end of the text, so
// "{}\0garbage" would parse and the garbage vanish at the next rewrite; no
// valid JSON holds one (inside a string it must be escaped). Every parser
// of outside JSON calls it first.
void refuse_nul(std::string_view text);

// Parses UTF-8 JSON text strictly: invalid UTF-8, a byte-order mark, a NUL,
// trailing garbage or nesting deeper than kMaxJsonDepth throw
// JsonParseError. No recursion here depends on the text's depth.
Json parse_json(std::string_view text);

// The same for readers that want nlohmann's unordered object.
nlohmann::json parse_json_unordered(std::string_view text);

// JSON truthiness as the config file and the service use it: false for a
// missing value, null, false, 0, "" and empty lists and objects.
bool is_truthy(const Json* value);

}  // namespace tarvimo
