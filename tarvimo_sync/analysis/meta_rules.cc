/*
 * Text from EXIF fields or a file name is cut into fixed-width digit groups, and a CalendarDate
 * comes out only when its month and day pass a shared range check. Both date parsers lean on one
 * digit reader whose -1 marks missing digits, so a failed group is refused like an impossible
 * month. Camera names are merged from trimmed parts. Positions go from components to real numbers,
 * then to signed degrees, and are rounded last.
 */
#include "tarvimo_sync/analysis/meta_rules.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "tarvimo_sync/text.h"

namespace tarvimo {
namespace {

constexpr size_t CAMERA_MAX_CHARS = 120;

// Compares against ASCII directly, so bytes of multi-byte UTF-8 characters, negative where char is
// signed, are simply not digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of `count` ASCII digits at `at`, or -1 when any is missing.
int digits_at(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_exif_date_separator(char c) { return c == ':' || c == '-' || c == '/'; }
bool is_name_date_separator(char c) { return c == '-' || c == '_'; }

bool month_and_day_valid(const CalendarDate& date) {
  return date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31;
}

// The "20YY[-_]MM[-_]DD" that starts at `at`, if one does. Each separator is
// optional and taken when present; when present, leaving it out could never
// match, since a digit must follow.
std::optional<CalendarDate> name_date_at(std::string_view name, size_t at) {
  // `at` must not exceed the name's length, or substr throws; the caller's loop keeps it below.
  if (name.substr(at, 2) != "20") return std::nullopt;
  const int year = digits_at(name, at + 2, 2);
  if (year < 0) return std::nullopt;
  size_t next = at + 4;
  if (next < name.size() && is_name_date_separator(name[next])) ++next;
  const int month = digits_at(name, next, 2);
  if (month < 0) return std::nullopt;
  next += 2;
  if (next < name.size() && is_name_date_separator(name[next])) ++next;
  const int day = digits_at(name, next, 2);
  if (day < 0) return std::nullopt;
  return CalendarDate{2000 + year, month, day};
}

std::string first_word(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  size_t end = begin;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string date_text(const CalendarDate& date) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
  return text;
}

std::optional<CalendarDate> date_from_exif_text(std::string_view text) {
  const std::string trimmed = trim(text);
  const int year = digits_at(trimmed, 0, 4);
  // The length check must come before the separators at 4 and 7 are indexed.
  if (year < 0 || trimmed.size() < 10) return std::nullopt;
  if (!is_exif_date_separator(trimmed[4]) || !is_exif_date_separator(trimmed[7])) {
    return std::nullopt;
  }
  const CalendarDate date{year, digits_at(trimmed, 5, 2), digits_at(trimmed, 8, 2)};
  // A month or day that was not two digits is -1 here and fails the range check. The day is not
  // matched to the month, so 31 February passes.
  if (date.year <= 1900 || date.year >= 2100 || !month_and_day_valid(date)) return std::nullopt;
  return date;
}

std::optional<CalendarDate> date_from_file_name(std::string_view base_name) {
  for (size_t at = 0; at < base_name.size(); ++at) {
    const auto date = name_date_at(base_name, at);
    if (!date) continue;
    // Digits before the match are not examined: "120230512" matches at index 1 and gives
    // 2023-05-12.
    if (!month_and_day_valid(*date)) return std::nullopt;
    return date;
  }
  return std::nullopt;
}

std::string camera_text(std::string_view make, std::string_view model) {
  const std::string make_part = trim(make);
  const std::string model_part = trim(model);
  // The outer trim drops the joining space when either part is empty.
  std::string camera = trim(make_part + " " + model_part);
  if (!make_part.empty() && !model_part.empty() &&
      to_lower(model_part).starts_with(to_lower(first_word(make_part)))) {
    camera = model_part;
  }
  return cut_chars(camera, CAMERA_MAX_CHARS);
}

double round_6(double value) {
  if (!std::isfinite(value)) return value;
  // Fixed notation of the largest double takes 309 integer digits, plus sign, point and 6
  // decimals, so 400 bytes hold any finite value.
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  if (written.ec != std::errc()) return value;
  double rounded = value;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

double _rational(const ExifComponent& component) {
  if (const auto* number = std::get_if<double>(&component)) return *number;
  if (const auto* pair = std::get_if<std::pair<int64_t, int64_t>>(&component)) {
    if (pair->second == 0) return 0.0;
    // Converting before dividing keeps the fraction: 1/2 gives 0.5, not 0.
    return static_cast<double>(pair->first) / static_cast<double>(pair->second);
  }
  return 0.0;
}

double _dms(const std::optional<std::vector<ExifComponent>>& value, std::string_view ref) {
  if (!value || value->size() < 3) return 0.0;
  double degrees =
      _rational((*value)[0]) + _rational((*value)[1]) / 60 + _rational((*value)[2]) / 3600;
  // For example 31, 13, 30 gives 31 + 13/60 + 30/3600 = 31.225, and "S" makes it -31.225. Any
  // other ref, lower case included, leaves the value positive.
  if (ref == "S" || ref == "W") degrees = -degrees;
  return round_6(degrees);
}

}  // namespace tarvimo
