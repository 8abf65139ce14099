#include "tarvimo_sync/json_style.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "tarvimo_sync/text.h"

namespace tarvimo {
namespace {

// Takes an unsigned char because a plain char from 0x80 up may be negative, would compare below
// 0x20 and break UTF-8 characters apart.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void append_escape(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default: {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    }
  }
}

void append_escaped(std::string& out, std::string_view raw) {
  // Bytes that are not UTF-8 become U+FFFD: a file with broken UTF-8 could
  // not be read back, and the service takes UTF-8 bodies only.
  const bool valid = is_ascii(raw) || is_valid_utf8(raw);
  const std::string replaced = valid ? std::string() : replace_invalid_utf8(raw);
  const std::string_view text = valid ? std::string_view(raw) : std::string_view(replaced);
  out.push_back('"');
  // Runs that need no escape (a thumbnail's Base64 is one long run) are
  // copied whole.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!needs_escape(static_cast<unsigned char>(text[i]))) continue;
    out.append(text.substr(run, i - run));
    append_escape(out, text[i]);
    run = i + 1;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      append_escaped(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::number_float:
      out += format_double(value.get<double>());
      break;
    // Integers, booleans and null keep the library's form: the integer 5 stays 5, while the double
    // 5 becomes 5.0.
    default:
      out += value.dump();
      break;
  }
}

// Containers around the value being written; the writer recurses once per
// level, so a document deeper than any parsed one is refused, not written.
void check_depth(const Json& value, int depth) {
  // The root has depth 0, so 64 nested containers pass and the 65th throws. A scalar inside the
  // 64th is still written.
  if (depth >= kMaxJsonDepth && (value.is_object() || value.is_array())) {
    throw std::runtime_error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
}

void append_compact(std::string& out, const Json& value, int depth) {
  check_depth(value, depth);
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      append_escaped(out, key);
      out += ": ";
      append_compact(out, member, depth + 1);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      append_compact(out, element, depth + 1);
    }
    out.push_back(']');
  } else {
    append_scalar(out, value);
  }
}

void append_indented(std::string& out, const Json& value, int depth) {
  check_depth(value, depth);
  const bool object = value.is_object();
  // Scalars and empty containers end here, so the loop below runs at least once and the brackets
  // get lines of their own.
  if ((!object && !value.is_array()) || value.empty()) {
    if (object) {
      out += "{}";
    } else if (value.is_array()) {
      out += "[]";
    } else {
      append_scalar(out, value);
    }
    return;
  }
  const std::string inner(2 * (depth + 1), ' ');
  out += object ? "{\n" : "[\n";
  bool first = true;
  // For an array, items() yields the index as key, which is dropped; one loop thus serves both
  // kinds.
  for (const auto& [key, member] : value.items()) {
    if (!first) out += ",\n";
    first = false;
    out += inner;
    if (object) {
      append_escaped(out, key);
      out += ": ";
    }
    append_indented(out, member, depth + 1);
  }
  out += "\n" + std::string(2 * depth, ' ') + (object ? "}" : "]");
}

}  // namespace

std::string format_double(double value) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits in scientific form, e.g. "1.2345e-05".
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, end);
  const size_t e = sci.find('e');
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string mantissa = sci.substr(0, e);
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  // With the point removed, the value is the first digit, a point and the remaining digits, times
  // ten to the exponent. The branches below only place the point.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    return out + exp_text;
  }
  // 0.00012 has digits 12 and exponent -4: three zeros follow the point.
  if (exponent < 0) {
    return out + "0." + std::string(-exponent - 1, '0') + digits;
  }
  const size_t int_digits = static_cast<size_t>(exponent) + 1;
  // 1500 has digits 15 and exponent 3, so int_digits is 4 and two zeros are appended before the
  // .0; zero itself gives 0.0.
  if (digits.size() <= int_digits) {
    return out + digits + std::string(int_digits - digits.size(), '0') + ".0";
  }
  // 12.5 has digits 125 and exponent 1, so the point goes after two digits.
  return out + digits.substr(0, int_digits) + "." + digits.substr(int_digits);
}

void append_compact_string(std::string& out, std::string_view text) { append_escaped(out, text); }

std::string dump_compact(const Json& value) {
  std::string out;
  append_compact(out, value, 0);
  return out;
}

std::string dump_indented(const Json& value) {
  std::string out;
  append_indented(out, value, 0);
  return out;
}

namespace {

// Line and column (from 1, counting bytes) of the byte at `offset`.
std::pair<size_t, size_t> position_of(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

template <typename J>
J parse_bounded(std::string_view text) {
  refuse_nul(text);
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw JsonParseError("starts with a UTF-8 byte-order mark", 1, 1);
  }
  const typename J::parser_callback_t refuse_deep = [](int depth, typename J::parse_event_t event,
                                                       J&) {
    const bool opens =
        event == J::parse_event_t::object_start || event == J::parse_event_t::array_start;
    // depth counts the containers around the one being opened.
    if (opens && depth >= kMaxJsonDepth) {
      throw JsonParseError("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", 0, 0);
    }
    return true;
  };
  try {
    return J::parse(text, refuse_deep);
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann's own message quotes the bytes last read: left out.
    const auto [line, column] = position_of(text, e.byte == 0 ? 0 : e.byte - 1);
    throw JsonParseError(
        "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column), line,
        column);
  } catch (const nlohmann::json::exception&) {
    // A number beyond the double range, whose message quotes it.
    throw JsonParseError("a number out of range", 0, 0);
  }
}

}  // namespace

void refuse_nul(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return;
  const auto [line, column] = position_of(text, nul);
  throw JsonParseError(
      "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column), line,
      column);
}

Json parse_json(std::string_view text) { return parse_bounded<Json>(text); }

nlohmann::json parse_json_unordered(std::string_view text) {
  return parse_bounded<nlohmann::json>(text);
}

bool is_truthy(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  // No nonzero integer becomes 0.0 as a double, so one test serves all number types.
  if (value->is_number()) return value->get<double>() != 0.0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  // Only emptiness counts: a list holding a single 0 is true, as is the string "0" above.
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

}  // namespace tarvimo
