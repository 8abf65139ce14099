// The rules by which read_meta turns EXIF values and file names into a date,
// a camera text and a position. They know nothing of the EXIF reader, so the
// tests drive them directly. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvimo {

// One component of an EXIF value as read_meta hands it over: a number, a
// (numerator, denominator) pair as EXIF rationals are stored, or anything
// else (text, opaque bytes), which counts as nothing.
using ExifComponent = std::variant<std::monostate, double, std::pair<int64_t, int64_t>>;

struct CalendarDate {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const CalendarDate&) const = default;
};

// "YYYY-MM-DD", zero-padded.
std::string date_text(const CalendarDate& date);

// The date at the start of an EXIF date text such as "2023:05:12 08:00:00":
// four digits, a separator (":", "-" or "/"), two digits, a separator, two
// digits, after trimming; accepted for years 1901 to 2099, months 1 to 12
// and days 1 to 31.
std::optional<CalendarDate> date_from_exif_text(std::string_view text);

// The date written in a file's base name: the leftmost "20YY[-_]MM[-_]DD",
// accepted for months 1 to 12 and days 1 to 31. Later occurrences are never
// tried when the leftmost one is refused.
std::optional<CalendarDate> date_from_file_name(std::string_view base_name);

// Make and model as one camera text of at most 120 characters; the make is
// left out when the model already begins with the make's first word.
std::string camera_text(std::string_view make, std::string_view model);

// `value` rounded to 6 decimals, judged on the exact value of the double,
// exact halves to the even digit.
double round_6(double value);

// One EXIF component as a real number; 0.0 when it is neither a number nor a
// pair with a non-zero denominator.
double _rational(const ExifComponent& component);

// Degrees, minutes and seconds as signed degrees, rounded to 6 decimals: "S"
// and "W" negate; an absent value or one of fewer than three components
// gives 0.0.
double _dms(const std::optional<std::vector<ExifComponent>>& value, std::string_view ref);

}  // namespace tarvimo
