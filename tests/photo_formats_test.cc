// HEIF (HEIC, AVIF) and JPEG XL: told apart by their content, opened by
// the one photo loader only when a run takes every format, upright by their
// own orientation alone, and read for metadata by the JPEG rules. Every
// fixture is written here by libvips.
#include <gtest/gtest.h>

#include <functional>

#include "tarvimo_sync/analysis/photo_loader.h"
#include "tarvimo_sync/analysis/photo_meta.h"
#include "tarvimo_sync/analysis/thumbnail.h"
#include "tarvimo_sync/errors.h"
#include "tests/analysis_fixtures.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using vips::VImage;

constexpr uint16_t TAG_ORIENTATION = 0x0112;

// `image` saved in the format its suffix names, returned as the file's
// bytes, so that a test can store them under any name.
std::string saved_as(const VImage& image, const std::string& suffix) {
  TempDir dir;
  const fs::path path = dir / ("photo" + suffix);
  image.write_to_file(path.c_str());
  return testing::read_file(path);
}

// A wide picture with detail in both directions and the EXIF block `exif`.
VImage with_exif_block(const std::string& tiff) {
  VImage image = testing::pattern_image(96, 64).copy();
  const std::string blob = "Exif" + std::string(2, '\0') + tiff;
  vips_image_set_blob_copy(image.get_image(), VIPS_META_EXIF_NAME, blob.data(), blob.size());
  return image;
}

fs::path write_image(const TempDir& dir, const std::string& name, const std::string& bytes) {
  testing::write_file(dir / name, bytes);
  return dir / name;
}

std::string kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.kind();
  }
  return "";
}

TEST(PhotoFormat, SignaturesOfHeifAndJpegXl) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view head;
    std::optional<PhotoFormat> format;
  } cases[] = {
      {"\0\0\0\x1C"
       "ftypheic\0\0\0\0"sv,
       PhotoFormat::HEIF},
      {"\0\0\0\x18"
       "ftypmif1\0\0\0\0"sv,
       PhotoFormat::HEIF},
      {"\0\0\0\x1C"
       "ftypheix\0\0\0\0"sv,
       PhotoFormat::HEIF},
      {"\0\0\0\x1C"
       "ftypavif\0\0\0\0"sv,
       PhotoFormat::HEIF},
      {"\0\0\0\x1C"
       "ftypavis\0\0\0\0"sv,
       std::nullopt},  // AV1 image sequence
      {"\0\0\0\x14"
       "ftypqt  \0\0\0\0"sv,
       std::nullopt},  // QuickTime
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0"sv,
       std::nullopt},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0"sv,
       std::nullopt},
      {"\0\0\0\x18"
       "moovheic\0\0\0\0"sv,
       std::nullopt},
      {"\xFF\x0A\xFA\x7F"sv, PhotoFormat::JXL},
      {"\0\0\0\x0CJXL \r\n\x87\n"sv, PhotoFormat::JXL},
      {"\0\0\0\x0CJXL \r\n\x87\r"sv, std::nullopt},
      {"\0\0\0\0\0\0\0\0\0\0\0\0"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(photo_format_of(c.head), c.format) << ::testing::PrintToString(std::string(c.head));
  }
  EXPECT_TRUE(takes(PhotoFormats::ALL, PhotoFormat::HEIF));
  EXPECT_FALSE(takes(PhotoFormats::STANDARD, PhotoFormat::HEIF));
  EXPECT_FALSE(takes(PhotoFormats::STANDARD, PhotoFormat::JXL));
  EXPECT_TRUE(takes(PhotoFormats::STANDARD, PhotoFormat::BMP));
}

TEST(PhotoLoader, ContentDecidesTheLoaderNotTheName) {
  TempDir dir;
  const VImage picture = testing::pattern_image(96, 64);
  const struct {
    const char* name;  // each named as some other format
    std::string bytes;
    const char* loader;
    bool standard;  // opened in a standard run too
  } cases[] = {
      {"heic.jpg", saved_as(picture, ".heic"), "heifload", false},
      {"avif.png", saved_as(picture, ".avif"), "heifload", false},
      {"jxl.tif", saved_as(picture, ".jxl"), "jxlload", false},
      {"jpeg.heic", saved_as(picture, ".jpg"), "jpegload", true},
      {"png.jxl", saved_as(picture, ".png"), "pngload", true},
      {"webp.avif", saved_as(picture, ".webp"), "webpload", true},
  };
  for (const auto& c : cases) {
    const fs::path path = write_image(dir, c.name, c.bytes);
    const VImage image = open_photo(path, PhotoFormats::ALL);
    EXPECT_STREQ(image.get_string("vips-loader"), c.loader) << c.name;
    EXPECT_EQ(image.width(), 96) << c.name;
    EXPECT_EQ(image.height(), 64) << c.name;
    const std::string standard = kind_of([&] { open_photo(path, PhotoFormats::STANDARD); });
    EXPECT_EQ(standard, c.standard ? "" : "UnidentifiedImageError") << c.name;
  }
}

TEST(PhotoLoader, HostileModernFilesFailWithAKind) {
  TempDir dir;
  const std::string heic = saved_as(testing::pattern_image(96, 64), ".heic");
  const std::string jxl = saved_as(testing::pattern_image(96, 64), ".jxl");
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated.heic", heic.substr(0, heic.size() / 2)},
      {"header_only.heic", heic.substr(0, 40)},
      {"truncated.jxl", jxl.substr(0, jxl.size() / 2)},
      {"movie.heic", std::string("\0\0\0\x18"
                                 "ftypqt  \0\0\0\0",
                                 16) +
                         std::string(4000, 'x')},
  };
  for (const auto& c : cases) {
    const fs::path path = write_image(dir, c.name, c.bytes);
    EXPECT_NE(kind_of([&] { make_thumb(path, PhotoFormats::ALL); }), "") << c.name;
    EXPECT_NO_THROW(read_meta(path, PhotoFormats::ALL)) << c.name;
  }
}

TEST(ModernFormats, UprightByTheirOwnOrientationOnly) {
  // The EXIF block says "turned by 90 degrees"; HEIF keeps its rotation in
  // the container, so the EXIF orientation must not turn it (again). The
  // JPEG with the same block is the control: it does turn.
  TempDir dir;
  const std::string exif =
      testing::tiff_block({{testing::short_value(TAG_ORIENTATION, 6)}, {}, {}});
  const VImage stored = with_exif_block(exif);
  const struct {
    const char* suffix;
    int width;
    int height;
  } cases[] = {{".heic", 96, 64}, {".avif", 96, 64}, {".jxl", 96, 64}, {".jpg", 64, 96}};
  for (const auto& c : cases) {
    const fs::path path =
        write_image(dir, std::string("turned") + c.suffix, saved_as(stored, c.suffix));
    const Thumbnail thumb = make_thumb(path, PhotoFormats::ALL);
    const VImage image = testing::decode_jpeg(testing::decode_base64(thumb.base64));
    EXPECT_EQ(image.width(), c.width) << c.suffix;
    EXPECT_EQ(image.height(), c.height) << c.suffix;
    // The record keeps the stored size, whatever the orientation.
    const PhotoMeta meta = read_meta(path, PhotoFormats::ALL);
    EXPECT_EQ(meta.width, 96) << c.suffix;
    EXPECT_EQ(meta.height, 64) << c.suffix;
  }
}

TEST(ModernFormats, ThumbnailShowsThePicture) {
  TempDir dir;
  const VImage picture = testing::pattern_image(400, 300);
  for (const char* suffix : {".heic", ".avif", ".jxl"}) {
    const fs::path path = write_image(dir, std::string("p") + suffix, saved_as(picture, suffix));
    const VImage thumb =
        testing::decode_jpeg(testing::decode_base64(make_thumb(path, PhotoFormats::ALL).base64));
    ASSERT_EQ(thumb.width(), 400) << suffix;
    ASSERT_EQ(thumb.height(), 300) << suffix;
    EXPECT_LT((thumb - picture).abs().avg(), 6.0) << suffix;
    EXPECT_GT((thumb - picture.flip(VIPS_DIRECTION_VERTICAL)).abs().avg(), 20.0) << suffix;
  }
}

TEST(ModernFormats, MetadataFromTheExifBlockByTheJpegRules) {
  TempDir dir;
  using testing::ascii;
  using testing::rationals;
  const std::string exif =
      testing::tiff_block({{ascii(0x010F, "Apple"), ascii(0x0110, "iPhone 12 Pro"),
                            ascii(0x0132, "2020:01:01 00:00:00")},
                           {ascii(0x9003, "2023:05:12 08:30:00")},
                           {ascii(1, "S"), rationals(2, {{33, 1}, {52, 1}, {102, 10}}),
                            ascii(3, "E"), rationals(4, {{151, 1}, {12, 1}, {30, 1}})}});
  const VImage picture = with_exif_block(exif);
  const fs::path jpeg = write_image(dir, "control.jpg", saved_as(picture, ".jpg"));
  const PhotoMeta want = read_meta(jpeg);
  ASSERT_EQ(want.taken_date, "2023-05-12");
  ASSERT_EQ(want.camera, "Apple iPhone 12 Pro");
  ASSERT_DOUBLE_EQ(want.gps_lat, -33.8695);
  for (const char* suffix : {".heic", ".avif"}) {
    const fs::path path = write_image(dir, std::string("p") + suffix, saved_as(picture, suffix));
    const PhotoMeta meta = read_meta(path, PhotoFormats::ALL);
    EXPECT_EQ(meta.taken_date, want.taken_date) << suffix;
    EXPECT_EQ(meta.year, 2023) << suffix;
    EXPECT_EQ(meta.camera, want.camera) << suffix;
    EXPECT_DOUBLE_EQ(meta.gps_lat, want.gps_lat) << suffix;
    EXPECT_DOUBLE_EQ(meta.gps_lon, want.gps_lon) << suffix;
    EXPECT_EQ(meta.width, 96) << suffix;
    EXPECT_EQ(meta.height, 64) << suffix;
  }
}

TEST(ModernFormats, StandardRunsTreatThemAsBefore) {
  // A HEIC named .jpg fails as a file of unknown content; its metadata keeps
  // the defaults apart from the date, which comes from the name.
  TempDir dir;
  const fs::path path =
      write_image(dir, "IMG_20230512.jpg", saved_as(testing::pattern_image(96, 64), ".heic"));
  EXPECT_EQ(kind_of([&] { make_thumb(path); }), "UnidentifiedImageError");
  const PhotoMeta meta = read_meta(path);
  EXPECT_EQ(meta.width, 0);
  EXPECT_EQ(meta.camera, "");
  EXPECT_EQ(meta.taken_date, "2023-05-12");
  EXPECT_EQ(read_meta(path, PhotoFormats::ALL).width, 96);
}

}  // namespace
}  // namespace tarvimo
