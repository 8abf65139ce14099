/*
 * Checks how a photo's date, camera, position and stored size are found, first in tables for the
 * text and number helpers, then by running read_meta on whole files. Many of those files are built
 * here: an EXIF block becomes TIFF bytes, goes into a small JPEG and is written with a known
 * modification time. A date is sought in the EXIF tags, then in the file name, then in the
 * modification time, and the tests choose blocks and names that make one stage after another give
 * nothing. Sample photos on disk add values reported by a separate tool.
 */
#include "tarvimo_sync/analysis/photo_meta.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "tarvimo_sync/analysis/meta_rules.h"
#include "tarvimo_sync/text.h"
#include "tests/analysis_fixtures.h"

namespace tarvimo {
namespace {

using testing::ascii;
using testing::doubles;
using testing::ExifBlock;
using testing::ExifEntry;
using testing::rationals;
using testing::short_value;
using testing::TempDir;
namespace fs = std::filesystem;

// MAKE, MODEL and DATE_TIME stand in the main directory of an EXIF block, the two 0x900x dates in
// its EXIF directory and numbers 1 to 4 in its GPS directory. An ExifBlock lists its entries in
// that same order, so a tag put in the wrong list would not be found where it belongs.
constexpr uint16_t MAKE = 0x010F;
constexpr uint16_t MODEL = 0x0110;
constexpr uint16_t DATE_TIME = 0x0132;
constexpr uint16_t DATE_TIME_ORIGINAL = 0x9003;
constexpr uint16_t DATE_TIME_DIGITIZED = 0x9004;
constexpr uint16_t GPS_LATITUDE_REF = 1;
constexpr uint16_t GPS_LATITUDE = 2;
constexpr uint16_t GPS_LONGITUDE_REF = 3;
constexpr uint16_t GPS_LONGITUDE = 4;

// Keeps a refused text as nullopt, so one table column can hold both a date and its absence.
std::optional<std::string> date_or_none(const std::optional<CalendarDate>& date) {
  if (!date) return std::nullopt;
  return date_text(*date);
}

TEST(ExifDate, Table) {
  // After trimming, the text must start with a four-digit year and a two-digit month and day,
  // parted by ':', '-' or '/'; what follows the day is ignored. Years run from 1901 to 2099,
  // months from 1 to 12 and days from 1 to 31, whatever the month.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2023:05:12 08:00:00", "2023-05-12"},
      {"2023:02:30 10:00:00", "2023-02-30"},  // the day is not checked against the month
      {"2023-05-12T08:00", "2023-05-12"},
      {"2023/05/12", "2023-05-12"},
      {"2023:05-12", "2023-05-12"},  // the two separators may differ
      {"  2023:05:12 08:00:00\n", "2023-05-12"},
      {"2023:5:12", std::nullopt},
      {"2023:05:1", std::nullopt},
      {"2023.05.12", std::nullopt},
      {"1900:06:01 00:00:00", std::nullopt},
      {"1901:06:01 00:00:00", "1901-06-01"},
      {"2099:12:31 23:59:59", "2099-12-31"},
      {"2100:01:01 00:00:00", std::nullopt},
      {"2023:13:01", std::nullopt},
      {"2023:00:10", std::nullopt},
      {"2023:01:00", std::nullopt},
      {"2023:01:32", std::nullopt},
      {"    :  :     :  :  ", std::nullopt},
      {"", std::nullopt},
      {"x2023:05:12", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(date_or_none(date_from_exif_text(text)), expected) << "\"" << text << "\"";
  }
}

TEST(FileNameDate, Table) {
  // The parts may touch or have one '-' or '_' between them, and the date may start anywhere in
  // the name. In "2020-1-05_20230512" the one-digit month stops a match at 2020, so the search
  // moves on. In "IMG_20231345_20230512" the digits do match, and the impossible month then ends
  // the search.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"IMG_20231345_20230512.jpg", std::nullopt},  // leftmost has month 13; no second try
      {"20230512_143000.jpg", "2023-05-12"},
      {"VID-2023_05-12.jpg", "2023-05-12"},
      {"2023__05_12.jpg", std::nullopt},
      {"DSC_20240229.jpg", "2024-02-29"},
      {"x120230512.jpg", "2023-05-12"},  // inside a longer run of digits
      {"IMG_2019.jpg", std::nullopt},
      {"2020-1-05_20230512.jpg", "2023-05-12"},  // the first place where the pattern matches
      {"20230500.jpg", std::nullopt},
      {"20230532.jpg", std::nullopt},
      {"20231231", "2023-12-31"},
      {"照片_2022-01-09.png", "2022-01-09"},
      {"19990512.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(date_or_none(date_from_file_name(name)), expected) << name;
  }
}

TEST(CameraText, JoinsMakeAndModel) {
  // Both texts are trimmed. If the model already begins with the first word of the make, the model
  // stands alone, so "NIKON CORPORATION" does not come before "NIKON D850"; otherwise one space
  // joins them. An empty side adds no space.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"NIKON CORPORATION", "NIKON D850", "NIKON D850"},
      {"Canon", "Canon EOS R5", "Canon EOS R5"},
      {"SONY", "ILCE-7M3", "SONY ILCE-7M3"},
      {"  Apple ", " iPhone 6 ", "Apple iPhone 6"},
      {"OLYMPUS IMAGING CORP.", "E-P3", "OLYMPUS IMAGING CORP. E-P3"},
      {"samsung", "SAMSUNG SM-G960F", "SAMSUNG SM-G960F"},  // compared without letter case
      {"Canon", "", "Canon"},
      {"", "ILCE-7M3", "ILCE-7M3"},
      {"   ", "  ", ""},
      {"", "", ""},
  };
  for (const auto& [make, model, expected] : cases) {
    EXPECT_EQ(camera_text(make, model), expected) << make << " / " << model;
  }
}

TEST(CameraText, CutsTo120Characters) {
  EXPECT_EQ(camera_text(std::string(130, 'M'), ""), std::string(120, 'M'));
  std::string chinese;
  // Seventy rounds of two characters give 140, so 20 are cut. A limit counted in bytes would leave
  // only 40 characters.
  for (int i = 0; i < 70; ++i) chinese += "相机";
  const std::string camera = camera_text("", chinese);
  EXPECT_EQ(camera, chinese.substr(0, 120 * 3));  // 120 characters of three bytes each
}

TEST(Round6, ExactValueOfTheDouble) {
  // Expected values are Python's round(x, 6), which rounds the exact binary
  // value; round(x * 1e6) / 1e6 gets the first ones wrong.
  const std::pair<double, double> cases[] = {
      {174.7338935, 174.733893},
      {26.1538215, 26.153821},
      {104.9447615, 104.944761},
      {0.1234565, 0.123456},
      {1.0000005, 1.000001},
      {7.5e-07, 1e-06},
      {2.5e-07, 0.0},
      {-122.4194155, -122.419415},
      {179.9999995, 180.0},
      {43.46744833333333, 43.467448},
      {-33.8695, -33.8695},
      {0.0, 0.0},
  };
  // The doubles are compared exactly, with no tolerance. The double nearest 174.7338935 lies just
  // below the halfway point and goes down; the one nearest 1.0000005 lies just above it and goes
  // up.
  for (const auto& [value, expected] : cases) EXPECT_EQ(round_6(value), expected) << value;
}

using Components = std::vector<ExifComponent>;
using Pair = std::pair<int64_t, int64_t>;

TEST(Dms, Table) {
  // The same angle in the two forms a component can have, a number or a numerator and denominator:
  // 102/10 is 10.2, and 33 + 52/60 + 10.2/3600 is 33.8695.
  const Components numbers = {33.0, 52.0, 10.2};
  const Components pairs = {Pair{33, 1}, Pair{52, 1}, Pair{102, 10}};
  struct Case {
    std::optional<Components> value;
    const char* ref;
    double expected;
  };
  // A component without a usable value counts as 0 and the others still add up: with 52/0 the sum
  // is 33 + 0 + 10.2/3600 = 33.002833, and with an empty minute it is 33 + 36/3600 = 33.01. Fewer
  // than three components give 0.0 for the whole angle.
  const Case cases[] = {
      {numbers, "S", -33.8695},
      {pairs, "S", -33.8695},
      {pairs, "N", 33.8695},
      {pairs, "W", -33.8695},  // the letter is not matched to the coordinate
      {pairs, "E", 33.8695},
      {pairs, "s", 33.8695},  // exactly "S" or "W"
      {pairs, "", 33.8695},
      {Components{Pair{43, 1}, Pair{28, 1}, Pair{4047, 100}}, "N", 43.477908},
      {Components{Pair{33, 1}, Pair{52, 0}, Pair{102, 10}}, "N", 33.002833},  // 0 denominator
      {Components{33.0, std::monostate(), 36.0}, "N", 33.01},
      {Components{1.0, 2.0, 3.0, 99.0}, "N", 1.034167},  // further components ignored
      {Components{33.0, 52.0}, "S", 0.0},
      {Components{}, "S", 0.0},
      {std::nullopt, "S", 0.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_dms(c.value, c.ref), c.expected) << c.ref << " " << c.expected;
}

TEST(SolarTerm, Examples) {
  // 5 January comes before that month's first term on the 6th, so it still belongs to the last
  // term of December. A zero month or day stands for a missing date and gives an empty text. The
  // day is not checked against the month, so 30 February has a term.
  const std::tuple<int, int, const char*> cases[] = {
      {1, 5, "冬至"},  {2, 3, "大寒"}, {3, 20, "惊蛰"}, {3, 21, "春分"}, {12, 31, "冬至"},
      {2, 30, "雨水"}, {0, 15, ""},    {5, 0, ""},      {0, 0, ""},
  };
  for (const auto& [month, day, expected] : cases) {
    EXPECT_EQ(solar_term_of(month, day), expected) << month << "-" << day;
  }
}

TEST(SolarTerm, EveryTermBoundary) {
  // One month: the days on which its two terms begin, with their names.
  struct Row {
    int first_day;
    const char* first;
    int second_day;
    const char* second;
  };
  // Rows run from January to December, so the index is the month less one.
  const Row rows[12] = {
      {6, "小寒", 20, "大寒"}, {4, "立春", 19, "雨水"}, {6, "惊蛰", 21, "春分"},
      {5, "清明", 20, "谷雨"}, {6, "立夏", 21, "小满"}, {6, "芒种", 21, "夏至"},
      {7, "小暑", 23, "大暑"}, {8, "立秋", 23, "处暑"}, {8, "白露", 23, "秋分"},
      {8, "寒露", 23, "霜降"}, {7, "立冬", 22, "小雪"}, {7, "大雪", 22, "冬至"},
  };
  for (int month = 1; month <= 12; ++month) {
    const Row& row = rows[month - 1];
    // The term still running when a month opens is the second one of the month before. Adding 10
    // and taking the remainder by 12 gives that row without a negative index: month 1 gives row
    // 11, December, and month 3 gives row 1, February.
    const char* before = rows[(month + 10) % 12].second;
    EXPECT_EQ(solar_term_of(month, 1), before) << month;
    // Each boundary is tried on its first day and on the day before, so a limit wrong by one day
    // fails here.
    EXPECT_EQ(solar_term_of(month, row.first_day - 1), before) << month;
    EXPECT_EQ(solar_term_of(month, row.first_day), row.first) << month;
    EXPECT_EQ(solar_term_of(month, row.second_day - 1), row.first) << month;
    EXPECT_EQ(solar_term_of(month, row.second_day), row.second) << month;
    // Day 31 is used for the short months too, because only the second boundary matters by then.
    EXPECT_EQ(solar_term_of(month, 31), row.second) << month;
  }
}

// Month 0 gives an empty term, as the table of examples shows, but other values outside 1 to 12
// throw.
TEST(SolarTerm, MonthOutsideTheYearIsRefused) {
  EXPECT_THROW(solar_term_of(13, 1), std::invalid_argument);
  EXPECT_THROW(solar_term_of(-1, 1), std::invalid_argument);
}

// The local date of a time, as read_meta's last fallback computes it.
std::string local_date(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return date_text({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday});
}

std::string modification_date(const fs::path& path) {
  // The file clock may count from another starting point than the system clock, so the time is
  // converted before it becomes a time_t.
  const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  return local_date(std::chrono::system_clock::to_time_t(written));
}

// Noon on 11 November 2011 in the local time zone: the same date wherever
// the test runs.
void set_known_mtime(const fs::path& path) {
  std::tm noon{};
  // Years count from 1900 and months from 0: 111 is 2011 and 10 is November.
  noon.tm_year = 111;
  noon.tm_mon = 10;
  noon.tm_mday = 11;
  noon.tm_hour = 12;
  // A negative value lets mktime find out whether daylight saving time applies on that day.
  noon.tm_isdst = -1;
  const auto time = std::chrono::system_clock::from_time_t(std::mktime(&noon));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(time));
}
// No EXIF text or file name used with it holds this date, so finding it in a result shows that the
// modification time was used.
constexpr const char* KNOWN_MTIME_DATE = "2011-11-11";

fs::path write_photo(const TempDir& dir, const std::string& name, const ExifBlock& block) {
  const fs::path path = dir / name;
  // The block is serialized first and then put into a plain 40 by 30 JPEG, so the picture itself
  // stays the same and only the metadata varies.
  testing::write_file(path,
                      testing::with_exif(testing::solid_jpeg(40, 30), testing::tiff_block(block)));
  // Must come after the write, which sets the modification time to the present.
  set_known_mtime(path);
  return path;
}

TEST(ReadMeta, DateTagChoice) {
  // The block's three lists are the main, EXIF and GPS directories; the name matters because it is
  // the next place searched for a date.
  struct Case {
    const char* what;
    ExifBlock block;
    const char* name;
    const char* expected;
  };
  // The first tag that is present and not empty decides alone, in the order original, digitized,
  // date-time. If its value is no valid date, the later tags are not tried and the search goes on
  // to the file name. So a blank original beside a digitized "2021:02:03" gives the modification
  // date, while an empty original lets the digitized date through.
  const Case cases[] = {
      {"original first",
       {{ascii(DATE_TIME, "2001:01:01 00:00:00")},
        {ascii(DATE_TIME_ORIGINAL, "2023:05:12 08:00:00"),
         ascii(DATE_TIME_DIGITIZED, "2022:01:01 00:00:00")},
        {}},
       "photo.jpg",
       "2023-05-12"},
      {"digitized second",
       {{ascii(DATE_TIME, "2001:01:01 00:00:00")},
        {ascii(DATE_TIME_DIGITIZED, "2021:02:03 04:05:06")},
        {}},
       "photo.jpg",
       "2021-02-03"},
      {"date-time third",
       {{ascii(DATE_TIME, "2019:04:05 06:07:08")}, {}, {}},
       "photo.jpg",
       "2019-04-05"},
      {"empty original is passed over",
       {{}, {ascii(DATE_TIME_ORIGINAL, ""), ascii(DATE_TIME_DIGITIZED, "2021:02:03 04:05:06")}, {}},
       "photo.jpg",
       "2021-02-03"},
      {"blank original ends the search",
       {{},
        {ascii(DATE_TIME_ORIGINAL, "    :  :     :  :  "),
         ascii(DATE_TIME_DIGITIZED, "2021:02:03")},
        {}},
       "photo.jpg",
       KNOWN_MTIME_DATE},
      {"blank original, date in the name",
       {{}, {ascii(DATE_TIME_ORIGINAL, "    :  :     :  :  ")}, {}},
       "IMG_20220304_101010.jpg",
       "2022-03-04"},
      {"original that is not text ends the search",
       {{}, {short_value(DATE_TIME_ORIGINAL, 2023), ascii(DATE_TIME_DIGITIZED, "2021:02:03")}, {}},
       "photo.jpg",
       KNOWN_MTIME_DATE},
      {"year 1900 refused",
       {{}, {ascii(DATE_TIME_ORIGINAL, "1900:06:01 00:00:00")}, {}},
       "photo.jpg",
       KNOWN_MTIME_DATE},
      {"leftmost name date refused",
       {{ascii(MAKE, "Canon")}, {}, {}},
       "IMG_20231345_20230512.jpg",
       KNOWN_MTIME_DATE},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const PhotoMeta meta = read_meta(write_photo(dir, c.name, c.block));
    EXPECT_EQ(meta.taken_date, c.expected) << c.what;
    // The three numbers and the text are separate members of PhotoMeta and must name the same day.
    EXPECT_EQ(date_text({meta.year, meta.month, meta.day}), meta.taken_date) << c.what;
    fs::remove(dir / c.name);
  }
}

TEST(ReadMeta, CameraFromMakeAndModel) {
  struct Case {
    const char* what;
    std::vector<ExifEntry> main;
    std::string expected;
  };
  // A model stored as a number is treated as absent, so the make stands alone. Bytes that are not
  // UTF-8 are replaced one by one: the lone E9 becomes EF BF BD, the character U+FFFD, and FF FE
  // becomes two of them.
  const Case cases[] = {
      {"make word leads the model",
       {ascii(MAKE, "NIKON CORPORATION"), ascii(MODEL, "NIKON D850")},
       "NIKON D850"},
      {"both", {ascii(MAKE, " SONY "), ascii(MODEL, "ILCE-7M3  ")}, "SONY ILCE-7M3"},
      {"make alone", {ascii(MAKE, "Canon")}, "Canon"},
      {"model that is not text", {ascii(MAKE, "Canon"), short_value(MODEL, 5)}, "Canon"},
      {"300 characters cut to 120", {ascii(MAKE, std::string(300, 'A'))}, std::string(120, 'A')},
      {"bytes that are not UTF-8",
       {ascii(MAKE, "Foo"), ascii(MODEL, "Cam\xE9ra \xFF\xFE")},
       "Foo Cam\xEF\xBF\xBDra \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const PhotoMeta meta = read_meta(write_photo(dir, "camera.jpg", {c.main, {}, {}}));
    EXPECT_EQ(meta.camera, c.expected) << c.what;
    EXPECT_TRUE(is_valid_utf8(meta.camera)) << c.what;
  }
}

TEST(ReadMeta, PositionFromGpsDirectory) {
  using Rationals = std::vector<std::pair<uint32_t, uint32_t>>;
  // The latitude adds up to 33 + 52/60 + 10.2/3600 = 33.8695 and the longitude to 151 + 12/60 +
  // 30.33/3600 = 151.208425.
  const Rationals sydney_lat = {{33, 1}, {52, 1}, {102, 10}};
  const Rationals sydney_lon = {{151, 1}, {12, 1}, {3033, 100}};
  struct Case {
    const char* what;
    std::vector<ExifEntry> gps;
    double lat;
    double lon;
  };
  // A coordinate without its letter stays positive, and one that is missing or unusable is 0.0
  // while the other is kept. A value out of range is stricter: a latitude of 95 clears the
  // longitude too. The limits themselves, 90 and 180, are still accepted.
  const Case cases[] = {
      {"south and east",
       {ascii(GPS_LATITUDE_REF, "S"), rationals(GPS_LATITUDE, sydney_lat),
        ascii(GPS_LONGITUDE_REF, "E"), rationals(GPS_LONGITUDE, sydney_lon)},
       -33.8695,
       151.208425},
      {"west",
       {ascii(GPS_LONGITUDE_REF, "W"), rationals(GPS_LONGITUDE, sydney_lon)},
       0.0,
       -151.208425},
      {"signed rationals", {rationals(GPS_LATITUDE, sydney_lat, testing::SRATIONAL)}, 33.8695, 0.0},
      {"doubles", {doubles(GPS_LATITUDE, {33.0, 52.0, 10.2})}, 33.8695, 0.0},
      {"longitude only", {rationals(GPS_LONGITUDE, sydney_lon)}, 0.0, 151.208425},
      {"latitude of 95 degrees",
       {rationals(GPS_LATITUDE, {{95, 1}, {0, 1}, {0, 1}}), rationals(GPS_LONGITUDE, sydney_lon)},
       0.0,
       0.0},
      {"latitude of 90 degrees", {rationals(GPS_LATITUDE, {{90, 1}, {0, 1}, {0, 1}})}, 90.0, 0.0},
      {"longitude of 180 degrees west",
       {ascii(GPS_LONGITUDE_REF, "W"), rationals(GPS_LONGITUDE, {{180, 1}, {0, 1}, {0, 1}})},
       0.0,
       -180.0},
      {"zero denominators",
       {rationals(GPS_LATITUDE, {{33, 0}, {52, 0}, {10, 0}}),
        rationals(GPS_LONGITUDE, {{151, 1}, {12, 0}, {0, 0}})},
       0.0,
       151.0},
      {"two components", {rationals(GPS_LATITUDE, {{33, 1}, {52, 1}})}, 0.0, 0.0},
      {"text instead of numbers", {ascii(GPS_LATITUDE, "33 52 10")}, 0.0, 0.0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The make is there in each case to show that a bad position does not cost the other metadata.
    const PhotoMeta meta = read_meta(write_photo(dir, "gps.jpg", {{ascii(MAKE, "X")}, {}, c.gps}));
    EXPECT_EQ(meta.gps_lat, c.lat) << c.what;
    EXPECT_EQ(meta.gps_lon, c.lon) << c.what;
    EXPECT_EQ(meta.camera, "X") << c.what;
  }
}

TEST(ReadMeta, StoredSizeAndDefaultsWithoutExif) {
  TempDir dir;
  // The name holds no date and the file no EXIF, which leaves only the modification time.
  const fs::path path = dir / "plain.jpg";
  testing::write_file(path, testing::solid_jpeg(64, 48));
  set_known_mtime(path);
  const PhotoMeta meta = read_meta(path);
  EXPECT_EQ(meta.width, 64);
  EXPECT_EQ(meta.height, 48);
  EXPECT_EQ(meta.camera, "");
  EXPECT_EQ(meta.gps_lat, 0.0);
  EXPECT_EQ(meta.gps_lon, 0.0);
  EXPECT_EQ(meta.taken_date, KNOWN_MTIME_DATE);
  EXPECT_EQ(meta.year, 2011);
  EXPECT_EQ(meta.month, 11);
  EXPECT_EQ(meta.day, 11);
}

TEST(ReadMeta, FormatsBesideJpegGiveTheirStoredSize) {
  // Comes before the first image is made, since libvips must be started before its operations are
  // used.
  init_image_libraries();
  const vips::VImage image = testing::pattern_image(50, 20);
  TempDir dir;
  for (const char* name : {"a.png", "a.tif", "a.webp", "a.bmp"}) {
    // libvips chooses the format from the suffix of the name.
    image.write_to_file((dir / name).c_str());
    const PhotoMeta meta = read_meta(dir / name);
    EXPECT_EQ(meta.width, 50) << name;
    EXPECT_EQ(meta.height, 20) << name;
  }
}

// The sample photos against the values that `exiftool -n` (12.57) reports
// for them: -EXIF:DateTimeOriginal, -EXIF:CreateDate, -EXIF:ModifyDate,
// -EXIF:Make, -EXIF:Model, -GPS:GPSLatitude/Longitude with their Ref, and
// -ImageWidth/-ImageHeight; coordinates rounded to 6 decimals by hand. An
// empty date means the photo has none in its EXIF or name, so read_meta
// falls back to the file's modification time. Scaled fixtures keep their
// camera's EXIF; only their stored size is smaller than the original's.
TEST(ReadMeta, SamplePhotosAgreeWithExiftool) {
  struct Case {
    const char* file;
    const char* date;
    const char* camera;
    double lat;
    double lon;
    int width;
    int height;
  };
  // A latitude and longitude of 0 stand for a photo without a position.
  const Case cases[] = {
      {"gps/DSCN0010.jpg", "2008-10-22", "NIKON COOLPIX P6000", 43.467448, 11.885127, 640, 480},
      {"gps/DSCN0012.jpg", "2008-10-22", "NIKON COOLPIX P6000", 43.467157, 11.885395, 640, 480},
      {"gps/DSCN0021.jpg", "2008-10-22", "NIKON COOLPIX P6000", 43.467082, 11.884538, 640, 480},
      {"cameras/Canon_40D.jpg", "2008-05-30", "Canon EOS 40D", 0, 0, 100, 68},
      {"cameras/Canon_PowerShot_S40.jpg", "2003-12-14", "Canon PowerShot S40", 0, 0, 480, 360},
      {"cameras/Konica_Minolta_DiMAGE_Z3.jpg", "2005-03-10", "KONICA MINOLTA DiMAGE Z3", 0, 0, 70,
       100},
      {"cameras/Nikon_D70.jpg", "2008-03-15", "NIKON D70", 0, 0, 100, 66},
      {"cameras/Reconyx_HC500_Hyperfire.jpg", "", "", 0, 0, 256, 192},
      {"cameras/Samsung_Digimax_i50_MP3.jpg", "2006-08-15",
       "Samsung Techwin <Digimax i50 MP3, Samsung #1 MP3>", 0, 0, 100, 75},
      {"cameras/long_description.jpg", "2008-07-31", "", 0, 0, 100, 73},
      {"cameras/iphone_hdr_YES.jpg", "2015-04-10", "Apple iPhone 6", 40.446972, -3.724753, 408,
       306},
      {"cameras/olympus_E-P3.jpg", "2014-08-23", "OLYMPUS IMAGING CORP. E-P3", 0, 0, 504, 378},
      {"tiff/BSG1.tiff", "", "", 0, 0, 635, 348},
      {"tiff/Crémieux11.tiff", "2012-01-09", "", 0, 0, 199, 47},
      {"tiff/DudleyLeavittUtah.tiff", "2009-09-26", "", 0, 0, 196, 257},
  };
  for (const auto& c : cases) {
    const fs::path path = testing::photos_dir() / c.file;
    const PhotoMeta meta = read_meta(path);
    // The sample files have whatever modification time they got on this disk, so the expected
    // fallback date is computed from the file instead of being written in the table.
    const std::string date = *c.date != '\0' ? c.date : modification_date(path);
    EXPECT_EQ(meta.taken_date, date) << c.file;
    EXPECT_EQ(meta.camera, c.camera) << c.file;
    EXPECT_EQ(meta.gps_lat, c.lat) << c.file;
    EXPECT_EQ(meta.gps_lon, c.lon) << c.file;
    EXPECT_EQ(meta.width, c.width) << c.file;
    EXPECT_EQ(meta.height, c.height) << c.file;
  }
}

TEST(ReadMeta, OrientedPhotosKeepTheirStoredSize) {
  // There are nine files for each shape, numbered 0 to 8.
  for (int orientation = 0; orientation <= 8; ++orientation) {
    // Orientations 5 to 8 turn by a quarter: those files are stored sideways.
    const bool sideways = orientation >= 5;
    const auto name = [&](const char* shape) {
      return testing::photos_dir() / "orientation" /
             (std::string(shape) + "_" + std::to_string(orientation) + ".jpg");
    };
    const PhotoMeta landscape = read_meta(name("Landscape"));
    // The stored size is reported without turning it: the 450 by 300 landscape is stored as 300 by
    // 450 under orientation 6, and that is what must come back.
    EXPECT_EQ(landscape.width, sideways ? 300 : 450) << orientation;
    EXPECT_EQ(landscape.height, sideways ? 450 : 300) << orientation;
    const PhotoMeta portrait = read_meta(name("Portrait"));
    EXPECT_EQ(portrait.width, sideways ? 450 : 300) << orientation;
    EXPECT_EQ(portrait.height, sideways ? 300 : 450) << orientation;
  }
}

TEST(ReadMeta, BadFilesGiveDefaultsAndADate) {
  TempDir dir;
  const std::string jpeg = testing::solid_jpeg(32, 24);
  // The table below cuts the last 9 bytes off this block, so its data ends earlier than its
  // directory was built for.
  std::string past_the_end =
      testing::tiff_block({{ascii(MAKE, "Nikon"), ascii(MODEL, "Z6")}, {}, {}});
  ExifEntry far_model = ascii(MODEL, "ModelModelModel");
  // The text is longer than the four bytes that fit inside a TIFF entry, so it is found through an
  // offset, and this one points far beyond the end of the small file.
  far_model.forced_offset = 0x7FFFFFF0;
  ExifEntry huge_count = ascii(MAKE, "Make");
  // Claims about a gigabyte of text for a value of a few bytes; the reader must not follow the
  // count past the data it has.
  huge_count.count = 0x40000000;
  // The length is given because the signature ends in a zero byte, which counts as part of it;
  // without the 29 the string would stop before that byte.
  const std::string xmp_packet = std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                                 "<?xpacket begin=\"\xEF\xBB\xBF\"?><x:xmpmeta "
                                 "xmlns:x=\"adobe:ns:meta/\"/><?xpacket end=\"w\"?>";
  // FF E1 marks the segment, which goes right after the two-byte start marker of the JPEG. Its
  // length is stored high byte first and counts its own two bytes, hence the + 2.
  const std::string xmp_first =
      jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>((xmp_packet.size() + 2) >> 8) +
      static_cast<char>((xmp_packet.size() + 2) & 0xFF) + xmp_packet + jpeg.substr(2);
  struct Case {
    const char* name;
    std::string bytes;
    int width;
    int height;
  };
  // The expected size is what the image header says, even where the picture data is cut or the
  // claim is huge, and 0 by 0 where no such header can be read. In cut_header.jpg the first 40
  // bytes end before the size.
  const Case cases[] = {
      {"empty.jpg", "", 0, 0},
      {"text.jpg", "this is not a photo\n", 0, 0},
      {"huge.png", testing::png_claiming(100000, 100000), 100000, 100000},
      {"past_end.jpg", testing::with_exif(jpeg, past_the_end.substr(0, past_the_end.size() - 9)),
       32, 24},
      {"far_offset.jpg",
       testing::with_exif(jpeg, testing::tiff_block({{far_model, huge_count}, {}, {}})), 32, 24},
      {"garbage_exif.jpg", testing::with_exif(jpeg, std::string(200, '\xFF')), 32, 24},
      {"cut_header.jpg", jpeg.substr(0, 40), 0, 0},
      // An XMP segment where EXIF usually is, in a file cut off in its picture data.
      {"xmp_cut.jpg", xmp_first.substr(0, xmp_first.size() - 20), 32, 24},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    testing::write_file(path, c.bytes);
    set_known_mtime(path);
    // An exception here would fail the test: unreadable content must lead to default values, and
    // the date must still come from the modification time.
    const PhotoMeta meta = read_meta(path);
    EXPECT_EQ(meta.width, c.width) << c.name;
    EXPECT_EQ(meta.height, c.height) << c.name;
    EXPECT_EQ(meta.gps_lat, 0.0) << c.name;
    EXPECT_EQ(meta.gps_lon, 0.0) << c.name;
    EXPECT_TRUE(is_valid_utf8(meta.camera)) << c.name;
    EXPECT_EQ(meta.taken_date, KNOWN_MTIME_DATE) << c.name;
  }
}

// A damaged photo still tells its date, camera and size from its header.
TEST(ReadMeta, DamagedPictureDataKeepsTheMetadata) {
  TempDir dir;
  // The spaces after make and model must be gone from the camera text, which keeps one space
  // between the two.
  const ExifBlock exif = {
      {ascii(MAKE, "OLYMPUS IMAGING CORP.  "), ascii(MODEL, "u1020,S1020     ")},
      {ascii(DATE_TIME_ORIGINAL, "2015:09:08 11:02:17")},
      {}};
  const fs::path path = dir / "damaged.jpg";
  testing::write_file(path, testing::damaged_jpeg(testing::tiff_block(exif), 640, 480));
  const PhotoMeta meta = read_meta(path);
  EXPECT_EQ(meta.taken_date, "2015-09-08");
  EXPECT_EQ(meta.camera, "OLYMPUS IMAGING CORP. u1020,S1020");
  EXPECT_EQ(meta.width, 640);
  EXPECT_EQ(meta.height, 480);
}

TEST(ReadMeta, MissingFileHasNoDate) {
  TempDir dir;
  // With no tag, no date in the name and no file to take a time from, the date stays empty and its
  // numbers stay 0.
  const PhotoMeta meta = read_meta(dir / "gone.jpg");
  EXPECT_EQ(meta.taken_date, "");
  EXPECT_EQ(meta.year, 0);
  EXPECT_EQ(meta.width, 0);
  // A date in the name needs no file, so it is found even though nothing exists at this path.
  const PhotoMeta named = read_meta(dir / "gone_20200102.jpg");
  EXPECT_EQ(named.taken_date, "2020-01-02");
}

}  // namespace
}  // namespace tarvimo
