// HEIF (HEIC, AVIF) and JPEG XL: told apart by their content, opened by
// the one photo loader only when a run takes every format, upright by their
// own orientation alone, and read for metadata by the JPEG rules. Every
// fixture is written here, by libvips or, where its container matters, by
// libheif or by hand.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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
    // The pictures carry no Exif: nothing is read from the damage, and the
    // date falls back to the file's time.
    const PhotoMeta meta = read_meta(path, PhotoFormats::ALL);
    EXPECT_EQ(meta.camera, "") << c.name;
    EXPECT_EQ(meta.gps_lat, 0.0) << c.name;
    EXPECT_NE(meta.taken_date, "") << c.name;
  }
}

void check_heif(heif_error error) {
  if (error.code != heif_error_Ok) throw std::runtime_error(error.message);
}

// A HEIF written by libheif itself rather than through libvips, whose
// heifsave turns an EXIF orientation into an "irot" box from 8.16 on: the
// test, not the writer's version, decides the container. `orientation`
// becomes the container's rotation, `tiff` its Exif item.
std::string heif_written_by_libheif(const VImage& stored, const std::string& tiff,
                                    heif_compression_format compression,
                                    heif_orientation orientation) {
  const std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(),
                                                                       heif_context_free);
  heif_encoder* encoder = nullptr;
  check_heif(heif_context_get_encoder_for_format(context.get(), compression, &encoder));
  const std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder_owner(encoder,
                                                                             heif_encoder_release);
  check_heif(heif_encoder_set_lossy_quality(encoder, 90));
  heif_image* image = nullptr;
  check_heif(heif_image_create(stored.width(), stored.height(), heif_colorspace_RGB,
                               heif_chroma_interleaved_RGB, &image));
  const std::unique_ptr<heif_image, void (*)(const heif_image*)> image_owner(image,
                                                                             heif_image_release);
  check_heif(
      heif_image_add_plane(image, heif_channel_interleaved, stored.width(), stored.height(), 8));
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const VImage pixels = stored.copy_memory();
  const auto* source = static_cast<const uint8_t*>(vips_image_get_data(pixels.get_image()));
  for (int y = 0; y < stored.height(); ++y) {
    std::copy_n(source + static_cast<size_t>(y) * stored.width() * 3, stored.width() * 3,
                plane + static_cast<size_t>(y) * stride);
  }
  const std::unique_ptr<heif_encoding_options, void (*)(heif_encoding_options*)> options(
      heif_encoding_options_alloc(), heif_encoding_options_free);
  options->image_orientation = orientation;
  heif_image_handle* handle = nullptr;
  check_heif(heif_context_encode_image(context.get(), image, encoder, options.get(), &handle));
  const std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle_owner(
      handle, heif_image_handle_release);
  check_heif(heif_context_add_exif_metadata(context.get(), handle, tiff.data(),
                                            static_cast<int>(tiff.size())));
  TempDir dir;
  check_heif(heif_context_write_to_file(context.get(), (dir / "written.heif").c_str()));
  return testing::read_file(dir / "written.heif");
}

// The payload of the first box of `type` in a HEIF: its "meta" box, which
// holds the item properties, comes before the coded pixels.
std::optional<std::string> first_box(const std::string& bytes, std::string_view type) {
  const size_t at = bytes.find(type);
  if (at == std::string::npos || at < 4) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  const uint32_t size = byte(at - 4) << 24 | byte(at - 3) << 16 | byte(at - 2) << 8 | byte(at - 1);
  if (size < 8 || at - 4 + size > bytes.size()) return std::nullopt;
  return bytes.substr(at + 4, size - 8);
}

uint32_t big_endian_at(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes.at(at + i));
  return value;
}

// The size an "ispe" box holds: after its version and flags, the width and
// the height.
std::pair<uint32_t, uint32_t> ispe_size(const std::string& bytes) {
  const std::optional<std::string> ispe = first_box(bytes, "ispe");
  if (!ispe || ispe->size() < 12) throw std::runtime_error("no ispe box");
  return {big_endian_at(*ispe, 4), big_endian_at(*ispe, 8)};
}

// The Exif block of a HEIF's primary image as libheif reads it back.
std::string heif_exif_block(const std::string& bytes) {
  const std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(),
                                                                       heif_context_free);
  check_heif(heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(),
                                                        nullptr));
  heif_image_handle* handle = nullptr;
  check_heif(heif_context_get_primary_image_handle(context.get(), &handle));
  const std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle_owner(
      handle, heif_image_handle_release);
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) != 1) return "";
  std::string block(heif_image_handle_get_metadata_size(handle, id), '\0');
  check_heif(heif_image_handle_get_metadata(handle, id, block.data()));
  return block;
}

TEST(ModernFormats, UprightByTheirOwnOrientationOnly) {
  // The EXIF block says "turned by 90 degrees"; HEIF keeps its rotation in
  // the container, so the EXIF orientation must not turn it (again). The
  // JPEG with the same block is the control: it does turn.
  TempDir dir;
  const std::string exif =
      testing::tiff_block({{testing::short_value(TAG_ORIENTATION, 6)}, {}, {}});
  const VImage stored = with_exif_block(exif);
  const auto unturned_heif = [&](heif_compression_format compression) {
    return heif_written_by_libheif(stored, exif, compression, heif_orientation_normal);
  };
  const struct {
    const char* suffix;
    std::string bytes;
    int width;
    int height;
  } cases[] = {{".heic", unturned_heif(heif_compression_HEVC), 96, 64},
               {".avif", unturned_heif(heif_compression_AV1), 96, 64},
               {".jxl", saved_as(stored, ".jxl"), 96, 64},
               {".jpg", saved_as(stored, ".jpg"), 64, 96}};
  for (const auto& c : cases) {
    if (std::string_view(c.suffix) == ".heic" || std::string_view(c.suffix) == ".avif") {
      // The container turns nothing; only its Exif block, kept as given, does.
      ASSERT_EQ(first_box(c.bytes, "irot"), std::nullopt) << c.suffix;
      ASSERT_NE(heif_exif_block(c.bytes).find(exif), std::string::npos) << c.suffix;
    }
    const fs::path path = write_image(dir, std::string("turned") + c.suffix, c.bytes);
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

// A HEIC as a phone writes one when held upright: the picture stored
// sideways, an "irot" box that turns it a quarter clockwise, and an EXIF
// block whose orientation says the same again.
TEST(ModernFormats, HeifContainerRotationAppliedExactlyOnce) {
  TempDir dir;
  // Bright on its stored left: turned a quarter clockwise, bright on top.
  const VImage xy = VImage::xyz(96, 64);
  const VImage grey = (xy.extract_band(0) < 48).ifthenelse(230.0, 25.0);
  const VImage stored =
      VImage::bandjoin(std::vector<VImage>{grey, grey, grey})
          .cast(VIPS_FORMAT_UCHAR)
          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const std::string exif =
      testing::tiff_block({{testing::short_value(TAG_ORIENTATION, 6)}, {}, {}});
  const std::string bytes =
      heif_written_by_libheif(stored, exif, heif_compression_HEVC, heif_orientation_rotate_90_cw);
  ASSERT_NE(first_box(bytes, "irot"), std::nullopt);
  ASSERT_NE(heif_exif_block(bytes).find(exif), std::string::npos);
  // libheif 1.15 stores the turned size in "ispe", 1.17 and later the coded
  // one; either way the record keeps what "ispe" says, as exiftool reports.
  const std::pair<uint32_t, uint32_t> ispe = ispe_size(bytes);
  ASSERT_TRUE(ispe == std::make_pair(96u, 64u) || ispe == std::make_pair(64u, 96u))
      << ispe.first << "x" << ispe.second;
  const fs::path path = write_image(dir, "phone.heic", bytes);
  const VImage thumb =
      testing::decode_jpeg(testing::decode_base64(make_thumb(path, PhotoFormats::ALL).base64));
  ASSERT_EQ(thumb.width(), 64);
  ASSERT_EQ(thumb.height(), 96);
  EXPECT_GT(thumb.crop(0, 0, 64, 48).avg(), thumb.crop(0, 48, 64, 48).avg() + 100);
  const PhotoMeta meta = read_meta(path, PhotoFormats::ALL);
  EXPECT_EQ(meta.width, ispe.first);
  EXPECT_EQ(meta.height, ispe.second);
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

TEST(ModernFormats, ColourProfileOutlivesTheHeifLoader) {
  // libvips' HEIF loader hands out its ICC profile without a copy; the
  // thumbnail must not read it after the loader is gone (ASan sees it).
  // The same picture as a JPEG with the same profile is the control.
  TempDir dir;
  const VImage picture =
      testing::pattern_image(160, 120).icc_export(VImage::option()->set("output_profile", "srgb"));
  ASSERT_NE(picture.get_typeof(VIPS_META_ICC_NAME), 0);
  const fs::path jpeg = write_image(dir, "control.jpg", saved_as(picture, ".jpg"));
  const VImage want = testing::decode_jpeg(testing::decode_base64(make_thumb(jpeg).base64));
  for (const char* suffix : {".heic", ".avif"}) {
    const std::string bytes = saved_as(picture, suffix);
    ASSERT_NE(
        VImage::new_from_buffer(bytes.data(), bytes.size(), "").get_typeof(VIPS_META_ICC_NAME), 0)
        << suffix;
    const fs::path path = write_image(dir, std::string("profiled") + suffix, bytes);
    const VImage thumb =
        testing::decode_jpeg(testing::decode_base64(make_thumb(path, PhotoFormats::ALL).base64));
    ASSERT_EQ(thumb.width(), want.width()) << suffix;
    ASSERT_EQ(thumb.height(), want.height()) << suffix;
    EXPECT_LT((thumb - want).abs().avg(), 6.0) << suffix;
    for (int band = 0; band < 3; ++band) {
      EXPECT_NEAR(thumb.extract_band(band).avg(), want.extract_band(band).avg(), 3.0) << suffix;
    }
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

std::string box(std::string_view type, std::string_view payload) {
  const uint32_t size = static_cast<uint32_t>(8 + payload.size());
  std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                  static_cast<char>(size >> 8), static_cast<char>(size)};
  return out.append(type).append(payload);
}

const std::string JXL_SIGNATURE("\0\0\0\x0CJXL \r\n\x87\n", 12);

// The bare codestream of a JPEG XL file: libvips 8.14 writes one, 8.16 a
// container whose "jxlc" box, or "jxlp" parts after their 4-byte index,
// hold it. "" when neither is there.
std::string jxl_codestream(const std::string& file) {
  if (file.rfind("\xFF\x0A", 0) == 0) return file;
  if (file.rfind(JXL_SIGNATURE, 0) != 0) return "";
  std::string codestream;
  for (size_t at = 0; at + 8 <= file.size();) {
    // A size of 0 runs to the end of the file.
    const size_t size = big_endian_at(file, at) == 0 ? file.size() - at : big_endian_at(file, at);
    const std::string type = file.substr(at + 4, 4);
    if (size < 8 || at + size > file.size()) return "";
    if (type == "jxlc") return file.substr(at + 8, size - 8);
    if (type == "jxlp" && size >= 12) codestream += file.substr(at + 12, size - 12);
    at += size;
  }
  return codestream;
}

// A JPEG XL container made here around the codestream libvips writes, with
// `extra` boxes before it.
std::string jxl_container(const VImage& image, const std::string& extra) {
  const std::string codestream = jxl_codestream(saved_as(image, ".jxl"));
  if (codestream.rfind("\xFF\x0A", 0) != 0) throw std::runtime_error("no JPEG XL codestream");
  return JXL_SIGNATURE + box("ftyp", std::string("jxl \0\0\0\0jxl ", 12)) + extra +
         box("jxlc", codestream);
}

TEST(ModernFormats, JpegXlExifBoxReadByTheJpegRulesAndNeverTurnsIt) {
  TempDir dir;
  using testing::ascii;
  using testing::rationals;
  const std::string exif =
      testing::tiff_block({{ascii(0x010F, "Canon"), ascii(0x0110, "Canon EOS R5"),
                            testing::short_value(TAG_ORIENTATION, 6)},
                           {ascii(0x9003, "2022:11:30 17:45:00")},
                           {ascii(1, "N"), rationals(2, {{31, 1}, {14, 1}, {0, 1}}), ascii(3, "E"),
                            rationals(4, {{121, 1}, {28, 1}, {30, 1}})}});
  const fs::path path = write_image(
      dir, "p.jxl",
      jxl_container(testing::pattern_image(96, 64), box("Exif", std::string(4, '\0') + exif)));
  const PhotoMeta meta = read_meta(path, PhotoFormats::ALL);
  EXPECT_EQ(meta.taken_date, "2022-11-30");
  EXPECT_EQ(meta.camera, "Canon EOS R5");
  EXPECT_DOUBLE_EQ(meta.gps_lat, 31.233333);
  EXPECT_DOUBLE_EQ(meta.gps_lon, 121.475);
  EXPECT_EQ(meta.width, 96);
  const VImage thumb =
      testing::decode_jpeg(testing::decode_base64(make_thumb(path, PhotoFormats::ALL).base64));
  EXPECT_EQ(thumb.width(), 96);
  EXPECT_EQ(thumb.height(), 64);
}

TEST(PhotoHeader, JpegXlExifBoxAmongTheFirstBoxesAndWithinBounds) {
  const std::string tiff("II*\0tiff", 8);
  const std::string offset_two = std::string("\0\0\0\x02", 4) + "xx" + tiff;
  const std::string huge =
      JXL_SIGNATURE + std::string("\0\0\0\x01Exif", 8) + std::string("\0\0\0\x01\0\0\0\0", 8);
  std::string many = JXL_SIGNATURE;
  for (int i = 0; i < 64; ++i) many += box("free", "");
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> exif;
  } cases[] = {
      {"after other boxes",
       JXL_SIGNATURE + box("ftyp", "jxl ") + box("Exif", std::string(4, '\0') + tiff), tiff},
      {"with an offset", JXL_SIGNATURE + box("Exif", offset_two), tiff},
      {"bare codestream", "\xFF\x0A" + box("Exif", std::string(4, '\0') + tiff), std::nullopt},
      {"no Exif", JXL_SIGNATURE + box("jxlc", "data"), std::nullopt},
      {"offset past the end", JXL_SIGNATURE + box("Exif", std::string("\0\0\1\0", 4)),
       std::nullopt},
      {"claims 4 GiB", huge, std::nullopt},
      {"truncated", (JXL_SIGNATURE + box("Exif", std::string(4, '\0') + tiff)).substr(0, 30),
       std::nullopt},
      {"beyond 64 boxes", many + box("Exif", std::string(4, '\0') + tiff), std::nullopt},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.bytes);
    EXPECT_EQ(read_jxl_exif(in), c.exif) << c.name;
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
