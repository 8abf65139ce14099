// Camera RAW: DNGs written here with libtiff, with and without an embedded
// preview, turned by their orientation tag. The preview and the sensor
// data carry different pictures, so a thumbnail shows which one it came
// from and which way up it stands.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "tarvimo_sync/analysis/photo_loader.h"
#include "tarvimo_sync/analysis/photo_meta.h"
#include "tarvimo_sync/analysis/thumb_ladder.h"
#include "tarvimo_sync/analysis/thumbnail.h"
#include "tarvimo_sync/errors.h"
#include "tests/analysis_fixtures.h"
#include "tests/support/dng_writer.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using vips::VImage;

constexpr int SENSOR_WIDTH = 800;
constexpr int SENSOR_HEIGHT = 600;

// A picture whose one half (`bright_left`: the left, else the top) is
// near white and whose other half is near black.
VImage halves(int width, int height, bool bright_left) {
  testing::pattern_image(8, 8);  // starts libvips
  const VImage xy = VImage::xyz(width, height);
  const VImage along = bright_left ? xy.extract_band(0) : xy.extract_band(1);
  const double middle = (bright_left ? width : height) / 2.0;
  const VImage grey = (along < middle).ifthenelse(230.0, 25.0);
  return VImage::bandjoin(std::vector<VImage>{grey, grey, grey})
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::vector<uint8_t> rgb_bytes(const VImage& image) {
  size_t size = 0;
  void* data = image.write_to_memory(&size);
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  g_free(data);
  return bytes;
}

// The sensor is bright on its left; the preview, when there is one, on its
// top. Orientation 6 turns both a quarter clockwise: the sensor's left
// becomes the top, the preview's top the right.
testing::DngSpec dng_spec(int preview_width, int preview_height, int orientation = 6) {
  testing::DngSpec content;
  content.width = SENSOR_WIDTH;
  content.height = SENSOR_HEIGHT;
  content.rgb = rgb_bytes(halves(SENSOR_WIDTH, SENSOR_HEIGHT, true));
  content.orientation = orientation;
  content.date_time = "2023:05:12 08:30:00";
  if (preview_width > 0) {
    content.preview_jpeg = testing::jpeg_of(halves(preview_width, preview_height, false));
    content.preview_width = preview_width;
    content.preview_height = preview_height;
  }
  return content;
}

fs::path write_dng(const TempDir& dir, const std::string& name, const testing::DngSpec& content) {
  testing::write_dng(dir / name, content);
  return dir / name;
}

VImage thumbnail_of(const fs::path& path) {
  return testing::decode_jpeg(testing::decode_base64(make_thumb(path, PhotoFormats::ALL).base64));
}

// Mean brightness of the top, bottom, left and right halves.
struct Halves {
  double top, bottom, left, right;
};

Halves halves_of(const VImage& image) {
  const int w = image.width();
  const int h = image.height();
  return {image.crop(0, 0, w, h / 2).avg(), image.crop(0, h - h / 2, w, h / 2).avg(),
          image.crop(0, 0, w / 2, h).avg(), image.crop(w - w / 2, 0, w / 2, h).avg()};
}

std::string kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.kind();
  }
  return "";
}

TEST(RawPhoto, SignaturesOfTheRawLayouts) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view head;
    std::optional<PhotoFormat> format;
    RawLayout layout;
  } cases[] = {
      {"IIRO\x08\0\0\0\0\0\0\0"sv, PhotoFormat::RAW, RawLayout::ORF},
      {"MMOR\0\0\0\x08\0\0\0\0"sv, PhotoFormat::RAW, RawLayout::ORF},
      {"IIU\0\x08\0\0\0\0\0\0\0"sv, PhotoFormat::RAW, RawLayout::RW2},
      {"FUJIFILMCCD-RAW "sv, PhotoFormat::RAW, RawLayout::RAF},
      {"\0\0\0\x18"
       "ftypcrx \0\0\0\x01"sv,
       PhotoFormat::RAW, RawLayout::OTHER},
      {"FOVb\0\0\0\0\0\0\0\0"sv, PhotoFormat::RAW, RawLayout::OTHER},
      // Canon's CR2 and every DNG, NEF or ARW are TIFF files to their first
      // bytes: only LibRaw tells them apart.
      {"II*\0\x10\0\0\0CR\x02\0"sv, PhotoFormat::TIFF, RawLayout::TIFF},
      {"MM\0*\0\0\0\x08\0\0\0\0"sv, PhotoFormat::TIFF, RawLayout::TIFF},
      {"\0\0\0\x18"
       "ftypcrx2\0\0\0\x01"sv,
       std::nullopt, RawLayout::OTHER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(photo_format_of(c.head), c.format) << ::testing::PrintToString(std::string(c.head));
    EXPECT_EQ(raw_layout_of(c.head), c.layout) << ::testing::PrintToString(std::string(c.head));
  }
  EXPECT_FALSE(takes(PhotoFormats::STANDARD, PhotoFormat::RAW));
  EXPECT_TRUE(takes(PhotoFormats::ALL, PhotoFormat::RAW));
}

TEST(RawPhoto, ContentTellsARawFromATiffOnlyWhenEveryFormatIsTaken) {
  TempDir dir;
  const fs::path dng = write_dng(dir, "camera.tif", dng_spec(SENSOR_WIDTH, SENSOR_HEIGHT));
  EXPECT_EQ(read_photo_header(dng, PhotoFormats::ALL).format, PhotoFormat::RAW);
  EXPECT_EQ(read_photo_header(dng, PhotoFormats::STANDARD).format, PhotoFormat::TIFF);
  // A picture saved as TIFF is no RAW, whatever the run takes.
  const fs::path tiff = dir / "picture.dng";
  testing::pattern_image(96, 64).write_to_file((dir / "picture.tif").c_str());
  fs::rename(dir / "picture.tif", tiff);
  EXPECT_EQ(read_photo_header(tiff, PhotoFormats::ALL).format, PhotoFormat::TIFF);
  EXPECT_STREQ(open_photo(tiff, PhotoFormats::ALL).get_string("vips-loader"), "tiffload");
}

TEST(RawPhoto, ThumbnailFromALargeEnoughPreviewTurnedByTheRawsOrientation) {
  TempDir dir;
  const fs::path path = write_dng(dir, "preview.dng", dng_spec(SENSOR_WIDTH, SENSOR_HEIGHT));
  const VImage thumb = thumbnail_of(path);
  EXPECT_EQ(thumb.width(), SENSOR_HEIGHT);
  EXPECT_EQ(thumb.height(), SENSOR_WIDTH);
  const Halves seen = halves_of(thumb);
  // The preview's bright top now stands on the right, turned once.
  EXPECT_GT(seen.right, seen.left + 100);
  EXPECT_NEAR(seen.top, seen.bottom, 20);
}

TEST(RawPhoto, SensorDataDevelopedWhenThePreviewIsTooSmallMissingOrDamaged) {
  TempDir dir;
  testing::DngSpec damaged = dng_spec(SENSOR_WIDTH, SENSOR_HEIGHT);
  damaged.preview_jpeg = testing::damaged_jpeg("", SENSOR_WIDTH, SENSOR_HEIGHT);
  const struct {
    const char* name;
    testing::DngSpec content;
  } cases[] = {
      {"small_preview.dng", dng_spec(200, 150)},
      {"no_preview.dng", dng_spec(0, 0)},
      {"damaged_preview.dng", damaged},
  };
  for (const auto& c : cases) {
    const VImage thumb = thumbnail_of(write_dng(dir, c.name, c.content));
    EXPECT_EQ(thumb.width(), SENSOR_HEIGHT) << c.name;
    EXPECT_EQ(thumb.height(), SENSOR_WIDTH) << c.name;
    const Halves seen = halves_of(thumb);
    // The sensor's bright left now stands on top.
    EXPECT_GT(seen.top, seen.bottom + 100) << c.name;
    EXPECT_NEAR(seen.left, seen.right, 20) << c.name;
  }
}

// A sensor twice the thumbnail's edge is developed at half size: the
// thumbnail is whole and upright, the record keeps the full size.
TEST(RawPhoto, ALargeSensorWithoutPreviewIsDevelopedAtHalfSize) {
  TempDir dir;
  constexpr int WIDTH = 2 * THUMB_LONG_EDGE + 40;
  constexpr int HEIGHT = 1700;
  testing::DngSpec content = dng_spec(0, 0);
  content.width = WIDTH;
  content.height = HEIGHT;
  content.rgb = rgb_bytes(halves(WIDTH, HEIGHT, true));
  const fs::path path = write_dng(dir, "large.dng", content);

  const VImage thumb = thumbnail_of(path);
  const ThumbSize upright = thumb_size(HEIGHT, WIDTH, THUMB_LONG_EDGE);
  EXPECT_EQ(thumb.width(), upright.width);
  EXPECT_EQ(thumb.height(), upright.height);
  const Halves seen = halves_of(thumb);
  EXPECT_GT(seen.top, seen.bottom + 100);  // the sensor's bright left, turned to the top
  EXPECT_NEAR(seen.left, seen.right, 20);
  const PhotoMeta meta = read_meta(path, PhotoFormats::ALL);
  EXPECT_EQ(meta.width, WIDTH);
  EXPECT_EQ(meta.height, HEIGHT);
}

TEST(RawPhoto, UprightWhateverTheOrientation) {
  TempDir dir;
  const struct {
    int orientation;
    bool tall;
    std::function<bool(const Halves&)> bright_side;  // the sensor's left, turned
  } cases[] = {
      {1, false, [](const Halves& h) { return h.left > h.right + 100; }},
      {3, false, [](const Halves& h) { return h.right > h.left + 100; }},
      {6, true, [](const Halves& h) { return h.top > h.bottom + 100; }},
      {8, true, [](const Halves& h) { return h.bottom > h.top + 100; }},
  };
  for (const auto& c : cases) {
    const fs::path path =
        write_dng(dir, "o" + std::to_string(c.orientation) + ".dng", dng_spec(0, 0, c.orientation));
    const VImage thumb = thumbnail_of(path);
    EXPECT_EQ(thumb.height() > thumb.width(), c.tall) << c.orientation;
    EXPECT_TRUE(c.bright_side(halves_of(thumb))) << c.orientation;
  }
}

TEST(RawPhoto, RecordKeepsTheDevelopedSizeBeforeOrientationAndTheCameraData) {
  TempDir dir;
  for (const auto& [name, content] :
       {std::pair{"preview.dng", dng_spec(SENSOR_WIDTH, SENSOR_HEIGHT)},
        std::pair{"small_preview.dng", dng_spec(320, 240)}}) {
    const PhotoMeta meta = read_meta(write_dng(dir, name, content), PhotoFormats::ALL);
    EXPECT_EQ(meta.width, SENSOR_WIDTH) << name;
    EXPECT_EQ(meta.height, SENSOR_HEIGHT) << name;
    EXPECT_EQ(meta.camera, "Tarvimo Test Camera") << name;
    EXPECT_EQ(meta.taken_date, "2023-05-12") << name;
  }
}

// A DNG without preview (its sensor data in the main directory) whose
// tags are then overwritten with `values` (tag number to value; 32 bits,
// little-endian, in the entry's own value field).
std::string dng_with_tags(const std::map<uint16_t, uint32_t>& values) {
  TempDir dir;
  const fs::path path = write_dng(dir, "tags.dng", dng_spec(0, 0, 1));
  std::string bytes = testing::read_file(path);
  const auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                 static_cast<uint8_t>(bytes[at + 1]) << 8);
  };
  const auto u32 = [&](size_t at) { return uint32_t{u16(at)} | uint32_t{u16(at + 2)} << 16; };
  const size_t directory = u32(4);
  for (size_t entry = directory + 2; entry < directory + 2 + 12 * u16(directory); entry += 12) {
    const auto found = values.find(u16(entry));
    if (found == values.end()) continue;
    for (int i = 0; i < 4; ++i) bytes[entry + 8 + i] = static_cast<char>(found->second >> 8 * i);
  }
  return bytes;
}

constexpr uint16_t TAG_WIDTH = 256;
constexpr uint16_t TAG_HEIGHT = 257;
constexpr uint16_t TAG_STRIP_OFFSETS = 273;

TEST(RawPhoto, BadInputIsOneFailedPhotoWithAKind) {
  TempDir dir;
  // libtiff writes the directories after the data: cut in half, no
  // directory is left, and the file is no TIFF either.
  const std::string dng = testing::read_file(write_dng(dir, "whole.dng", dng_spec(0, 0)));
  const struct {
    const char* name;
    std::string bytes;
    const char* kind;
  } cases[] = {
      {"truncated.dng", dng.substr(0, dng.size() / 2), "VipsError"},
      {"data_past_the_end.dng", dng_with_tags({{TAG_STRIP_OFFSETS, 0x7FFFFFF0}}), "LibRawError"},
      {"unknown_camera.orf", "IIRO" + std::string(30000, '\x11'), "UnidentifiedImageError"},
      {"unknown_camera.raf", "FUJIFILMCCD-RAW 0201" + std::string(30000, '\x22'),
       "UnidentifiedImageError"},
      {"unknown_camera.cr3",
       std::string("\0\0\0\x18"
                   "ftypcrx \0\0\0\x01",
                   16) +
           std::string(30000, '\0'),
       "UnidentifiedImageError"},
      {"huge.dng", dng_with_tags({{TAG_WIDTH, 65000}, {TAG_HEIGHT, 65000}}),
       "DecompressionBombError"},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / c.name, c.bytes);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kind_of([&] { make_thumb(dir / c.name, PhotoFormats::ALL); }), c.kind) << c.name;
    // Whatever the damage, the record still gets a date (the file's time
    // when none is left to read), and a garbled file no camera of its own.
    const PhotoMeta meta = read_meta(dir / c.name, PhotoFormats::ALL);
    EXPECT_NE(meta.taken_date, "") << c.name;
    EXPECT_TRUE(meta.camera.empty() || meta.camera == "Tarvimo Test Camera")
        << c.name << ": " << meta.camera;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
}

TEST(RawPhoto, AJpegNamedLikeARawIsDecodedAsAJpeg) {
  TempDir dir;
  const VImage picture = testing::pattern_image(400, 300);
  testing::write_file(dir / "really_a_jpeg.nef", testing::jpeg_of(picture));
  const VImage thumb = thumbnail_of(dir / "really_a_jpeg.nef");
  EXPECT_EQ(thumb.width(), 400);
  EXPECT_LT((thumb - picture).abs().avg(), 6.0);
}

}  // namespace
}  // namespace tarvimo
