/*
 * Checks the making of thumbnails at three levels: the ladder of encoding attempts against a fake
 * encoder, the size arithmetic against tables, and make_thumb on real files in a temporary
 * directory. In the last group a picture is written, passed through make_thumb, unwrapped from
 * Base64 by thumb_jpeg, and then decoded or scanned for its markers. The quality used is read back
 * from the JPEG's quantisation table and compared with what dc_step_at computes. Where a check
 * depends on a property of its fixture, such as noise that overflows the first attempt, that
 * property is asserted first.
 */
#include "tarvimo_sync/analysis/thumbnail.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <stdexcept>

#include "tarvimo_sync/analysis/thumb_ladder.h"
#include "tarvimo_sync/errors.h"
#include "tests/analysis_fixtures.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using vips::VImage;

using Attempt = std::pair<int, int>;  // (edge, quality)

// Runs the ladder over an encoder that answers with JPEGs of the given
// sizes, one per attempt, and records what it was asked for.
std::pair<std::string, std::vector<Attempt>> ladder_with_sizes(const std::vector<size_t>& sizes) {
  std::vector<Attempt> attempts;
  const std::string jpeg = run_thumb_ladder([&](int edge, int quality) {
    // at() throws once the ladder asks for more attempts than there are sizes, so an unexpected
    // extra attempt fails the test instead of reading past the vector.
    const size_t size = sizes.at(attempts.size());
    attempts.emplace_back(edge, quality);
    std::string bytes(size, 'j');
    // The first byte carries the number of the attempt, counted after it was recorded: the first
    // answer starts with '1', the second with '2'. That shows which answer the ladder returned,
    // but needs sizes of at least one byte and fewer than ten attempts.
    bytes[0] = static_cast<char>('0' + attempts.size());
    return bytes;
  });
  return {jpeg, attempts};
}

constexpr size_t FITS = 1000;
// One byte over the ceiling, the smallest size that must be refused.
constexpr size_t TOO_BIG = MAX_THUMB_BYTES + 1;

TEST(ThumbLadder, FirstAttemptThatFitsWins) {
  const auto [jpeg, attempts] = ladder_with_sizes({FITS});
  EXPECT_EQ(attempts, (std::vector<Attempt>{{1280, 82}}));
  EXPECT_EQ(jpeg.size(), FITS);

  const auto [second, second_attempts] = ladder_with_sizes({TOO_BIG, FITS});
  EXPECT_EQ(second_attempts, (std::vector<Attempt>{{1280, 82}, {1280, 70}}));
  EXPECT_EQ(second[0], '2');
  EXPECT_EQ(second.size(), FITS);
}

TEST(ThumbLadder, QualityFallsThenTheEdgeAndFiveAttemptsAtMost) {
  // A sixth size is offered: the ladder must not ask for it.
  const auto [jpeg, attempts] =
      ladder_with_sizes({TOO_BIG, TOO_BIG, TOO_BIG, TOO_BIG, TOO_BIG + 7, FITS});
  // Quality goes down 82, 70, 58 at the full edge; only then does the edge shrink to 960 and 720,
  // with the quality held at 58.
  EXPECT_EQ(attempts,
            (std::vector<Attempt>{{1280, 82}, {1280, 70}, {1280, 58}, {960, 58}, {720, 58}}));
  // The last attempt is returned although it is still over the ceiling. Its size differs by 7 from
  // the other four, so neither check can pass on an earlier answer.
  EXPECT_EQ(jpeg[0], '5');
  EXPECT_EQ(jpeg.size(), TOO_BIG + 7);
}

TEST(ThumbLadder, CeilingItselfFits) {
  // The limit is inclusive: exactly MAX_THUMB_BYTES ends the ladder at once, one byte more costs a
  // second attempt.
  EXPECT_EQ(ladder_with_sizes({MAX_THUMB_BYTES}).second.size(), 1u);
  EXPECT_EQ(ladder_with_sizes({MAX_THUMB_BYTES + 1, MAX_THUMB_BYTES}).second.size(), 2u);
  EXPECT_EQ(MAX_THUMB_BYTES, 1'024'000u);
}

TEST(ThumbLadder, EncoderFailurePassesThrough) {
  // An exception from the encoder is not treated as an attempt that was too big; it leaves the
  // ladder as it was thrown.
  EXPECT_THROW(run_thumb_ladder([](int, int) -> std::string { throw Error("boom", "VipsError"); }),
               Error);
}

TEST(ThumbSize, Table) {
  struct Case {
    int64_t width, height;
    int edge;
    ThumbSize expected;
  };
  // The short side is cut down, not rounded, and never falls below one pixel. 4000x6000 gives 4000
  // * 1280 / 6000 = 853.3, so 853; 1281x3 gives 2.998, so 2; 10000x1 gives 0.128, raised to 1. A
  // photo already within the edge keeps its size, hence 1000x800 at 1280 but 720x576 at 720.
  const Case cases[] = {
      {4032, 3024, 1280, {1280, 960}}, {4000, 6000, 1280, {853, 1280}},
      {10000, 1, 1280, {1280, 1}},     {1, 10000, 1280, {1, 1280}},
      {1000, 800, 1280, {1000, 800}},  {1280, 1280, 1280, {1280, 1280}},
      {1281, 3, 1280, {1280, 2}},      {4032, 3024, 960, {960, 720}},
      {4032, 3024, 720, {720, 540}},   {1000, 800, 720, {720, 576}},
      {3264, 2448, 1280, {1280, 960}}, {1, 1, 720, {1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thumb_size(c.width, c.height, c.edge), c.expected)
        << c.width << "x" << c.height << "@" << c.edge;
  }
}

TEST(LoadShrink, KeepsTheLongEdgeAtLeast1280AndTheShortOneAtLeastAPixel) {
  struct Case {
    int64_t width, height;
    int shrink;
  };
  // Two limits meet here. The long edge must stay at 1280 or more: 2559 / 2 = 1279.5 forbids a
  // shrink of 2, while 2560 / 2 = 1280 allows it. The short edge must keep a whole pixel: 10240x8
  // may shrink by 8, 10240x7 only by 4, and 10000x3 only by 2, although its long edge alone would
  // allow 4.
  const Case cases[] = {
      {1, 1, 1},       {2559, 2000, 1}, {2560, 1920, 2}, {1920, 2560, 2}, {5119, 3000, 2},
      {5120, 3840, 4}, {10239, 50, 4},  {10240, 8, 8},   {100000, 9, 8},  {10240, 7, 4},
      {10000, 3, 2},   {10000, 1, 1},   {1, 10000, 1},   {6000, 4000, 4}, {4032, 3024, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(load_shrink(c.width, c.height), c.shrink) << c.width << "x" << c.height;
}

// --- make_thumb on real images ---

// The JPEG inside a thumbnail, after checking the Base64 form and the count.
std::string thumb_jpeg(const Thumbnail& thumb) {
  // These checks are EXPECTs because gtest's ASSERTs cannot be used in a function that returns a
  // value. Padded Base64 comes in groups of four characters.
  EXPECT_EQ(thumb.base64.size() % 4, 0u);
  EXPECT_EQ(thumb.base64.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  const std::string jpeg = testing::decode_base64(thumb.base64);
  // The count in the thumbnail is that of the JPEG's bytes, not of the longer Base64 text.
  EXPECT_EQ(jpeg.size(), thumb.bytes);
  return jpeg;
}

struct JpegMarkers {
  bool progressive = false;
  bool has_app_data = false;  // EXIF, XMP, ICC or any other APPn segment
  int luminance_dc_step = 0;  // first entry of quantisation table 0
};

// Walks the header segment by segment, starting behind the two-byte start marker. Each segment is
// 0xFF, a marker byte and a big-endian length that counts its own two bytes but not the marker, so
// a segment of length 67 moves the position by 69.
JpegMarkers markers_of(const std::string& jpeg) {
  JpegMarkers found;
  size_t at = 2;
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    const size_t length =
        static_cast<unsigned char>(jpeg[at + 2]) * 256 + static_cast<unsigned char>(jpeg[at + 3]);
    // Start of scan: compressed picture data follows, which has no segment lengths to walk by.
    if (marker == 0xDA) break;
    // 0xC2 is the frame header of a progressive JPEG; a baseline one has 0xC0.
    if (marker == 0xC2) found.progressive = true;
    // 0xE0 is left out on purpose of the range: it holds the plain JFIF header, which is not
    // metadata about the photo.
    if (marker >= 0xE1 && marker <= 0xEF) found.has_app_data = true;
    // The low four bits are the table's number, the high four its precision. With 8-bit entries
    // the byte behind them is the DC step, as the table starts with it. Only the first table of a
    // segment is looked at.
    if (marker == 0xDB && (jpeg[at + 4] & 0x0F) == 0) {
      found.luminance_dc_step = static_cast<unsigned char>(jpeg[at + 5]);
    }
    at += 2 + length;
  }
  return found;
}

// The DC step of the standard luminance table at a quality, as libjpeg
// scales it (its base value is 16).
int dc_step_at(int quality) {
  // At quality 82 the scale is 36 and the step (576 + 50) / 100 = 6; at 70 it is 60 and the step
  // 10; at 58 it is 84 and the step 13. The ladder's three qualities can therefore be told apart
  // by this one number.
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  return std::clamp((16 * scale + 50) / 100, 1, 255);
}

double mean_difference(const VImage& a, const VImage& b) {
  // The mean runs over all pixels and bands, so for 8-bit pictures the result is in levels of 0 to
  // 255. Both pictures need the same size for it to mean anything.
  return (a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT)).abs().avg();
}

double psnr(const VImage& a, const VImage& b) {
  const VImage difference = a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT);
  const double mse = (difference * difference).avg();
  // Higher is closer. Identical pictures have an error of zero and give infinity, which still
  // passes a lower bound.
  return 10 * std::log10(255.0 * 255.0 / mse);
}

fs::path write_image(const TempDir& dir, const std::string& name, const std::string& bytes) {
  testing::write_file(dir / name, bytes);
  return dir / name;
}

TEST(MakeThumb, LargePhotoBecomes1280AtQuality82WithoutMetadata) {
  TempDir dir;
  // Tag 0x010F is the camera maker. It gives the photo metadata, so that its absence from the
  // thumbnail below proves something.
  const std::string exif = testing::tiff_block({{testing::ascii(0x010F, "Canon")}, {}, {}});
  const fs::path path =
      write_image(dir, "big.jpg",
                  testing::with_exif(testing::jpeg_of(testing::pattern_image(4032, 3024)), exif));
  const std::string jpeg = thumb_jpeg(make_thumb(path));
  const VImage thumb = testing::decode_jpeg(jpeg);
  EXPECT_EQ(thumb.width(), 1280);
  EXPECT_EQ(thumb.height(), 960);
  EXPECT_EQ(thumb.bands(), 3);
  const JpegMarkers markers = markers_of(jpeg);
  EXPECT_TRUE(markers.progressive);
  EXPECT_FALSE(markers.has_app_data);
  // The step for quality 82 also shows that the first attempt was the one that fitted.
  EXPECT_EQ(markers.luminance_dc_step, dc_step_at(82));
  EXPECT_LE(jpeg.size(), MAX_THUMB_BYTES);
}

TEST(MakeThumb, SizesOfOneAttempt) {
  struct Case {
    const char* what;
    int width, height;
    int thumb_width, thumb_height;
  };
  // The strips need the one-pixel minimum: 3 rows of 10000 columns scale to 0.38 and become 1.
  // 2559x1000 is too small to be shrunk on load, and gives 1000 * 1280 / 2559 = 500.2, so 500.
  const Case cases[] = {
      {"panorama", 10000, 1, 1280, 1},
      {"panorama of three rows", 10000, 3, 1280, 1},
      {"panorama of seven rows", 10240, 7, 1280, 1},
      {"tall strip", 3, 2600, 1, 1280},
      {"small photo is never enlarged", 1000, 800, 1000, 800},
      {"exactly the edge", 1280, 720, 1280, 720},
      {"just under twice the edge", 2559, 1000, 1280, 500},
      {"shrunk on load by 4", 6000, 4000, 1280, 853},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each case rewrites the same path, so the picture has to be read anew each time.
    const fs::path path = write_image(dir, "photo.jpg", testing::solid_jpeg(c.width, c.height));
    const std::string jpeg = thumb_jpeg(make_thumb(path));
    const VImage thumb = testing::decode_jpeg(jpeg);
    EXPECT_EQ(thumb.width(), c.thumb_width) << c.what;
    EXPECT_EQ(thumb.height(), c.thumb_height) << c.what;
    EXPECT_EQ(markers_of(jpeg).luminance_dc_step, dc_step_at(82)) << c.what;
  }
}

// A photo stored sideways with orientation 6 ("turn 90 degrees clockwise to
// show"): the thumbnail is the upright picture.
TEST(MakeThumb, OrientationSixStandsUpright) {
  const VImage upright = testing::pattern_image(2000, 3000);
  // A turn by 270 degrees clockwise is undone by the 90 degrees that orientation 6 asks for. The
  // stored picture is 3000x2000.
  const VImage stored = upright.rot(VIPS_ANGLE_D270);
  TempDir dir;
  const std::string exif = testing::tiff_block({{testing::short_value(0x0112, 6)}, {}, {}});
  const fs::path path =
      write_image(dir, "turned.jpg", testing::with_exif(testing::jpeg_of(stored), exif));
  const VImage thumb = testing::decode_jpeg(thumb_jpeg(make_thumb(path)));
  // 2000 * 1280 / 3000 = 853.3, so 853. The sizes are asserted because the comparison below works
  // pixel by pixel.
  ASSERT_EQ(thumb.width(), 853);
  ASSERT_EQ(thumb.height(), 1280);
  // Width and height get scales of their own, as cutting 853.3 to 853 makes them differ slightly.
  const VImage expected =
      upright.resize(853.0 / 2000, VImage::option()->set("vscale", 1280.0 / 3000));
  ASSERT_EQ(expected.width(), 853);
  EXPECT_LT(mean_difference(thumb, expected), 4.0);
  // The counter-check: the picture upside down must be far off, or the small difference above
  // would say nothing about which way up it is.
  EXPECT_GT(mean_difference(thumb, expected.flip(VIPS_DIRECTION_VERTICAL)), 20.0);
}

TEST(MakeThumb, BrokenOrientationKeepsThePhotoAsDecoded) {
  TempDir dir;
  const std::string landscape = testing::jpeg_of(testing::pattern_image(300, 200));
  // EXIF defines orientations 1 to 8 only. Any other value, or a block that cannot be parsed, must
  // neither fail nor turn the photo; a quarter turn would show as 200x300.
  const std::pair<const char*, std::string> cases[] = {
      {"orientation 9", testing::tiff_block({{testing::short_value(0x0112, 9)}, {}, {}})},
      {"orientation 0", testing::tiff_block({{testing::short_value(0x0112, 0)}, {}, {}})},
      {"orientation 65535", testing::tiff_block({{testing::short_value(0x0112, 65535)}, {}, {}})},
      {"garbage EXIF", std::string(64, '\x01')},
  };
  for (const auto& [what, exif] : cases) {
    const fs::path path = write_image(dir, "odd.jpg", testing::with_exif(landscape, exif));
    const VImage thumb = testing::decode_jpeg(thumb_jpeg(make_thumb(path)));
    EXPECT_EQ(thumb.width(), 300) << what;
    EXPECT_EQ(thumb.height(), 200) << what;
  }
}

// Colour noise at exactly the long edge: nothing resamples it away, and no
// JPEG of quality 82 holds it within the ceiling.
TEST(MakeThumb, NoisyPhotoFallsToQuality70) {
  // A different seed for each band keeps the colours independent of each other, which makes the
  // picture hard to compress.
  const auto noise = [](int seed) {
    return VImage::gaussnoise(
        1280, 1280, VImage::option()->set("sigma", 90.0)->set("mean", 128.0)->set("seed", seed));
  };
  // The cast clips values outside 0 to 255. The copy changes no pixel; it only labels the three
  // joined bands as sRGB.
  const VImage colour =
      VImage::bandjoin(std::vector<VImage>{noise(1), noise(5), noise(9)})
          .cast(VIPS_FORMAT_UCHAR)
          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // These options have to match those make_thumb encodes with, since the test below compares the
  // sizes byte for byte.
  const auto encoded_size = [&](int quality) {
    return testing::blob_bytes(colour.jpegsave_buffer(VImage::option()
                                                          ->set("Q", quality)
                                                          ->set("optimize_coding", true)
                                                          ->set("interlace", true)
                                                          ->set("strip", true)))
        .size();
  };
  ASSERT_GT(encoded_size(82), MAX_THUMB_BYTES)
      << "the fixture no longer overflows the first attempt";
  TempDir dir;
  // PNG is lossless, so make_thumb starts from exactly the pixels that encoded_size measured.
  const fs::path path = dir / "noise.png";
  colour.pngsave(path.c_str(), VImage::option()->set("compression", 1));
  const std::string jpeg = thumb_jpeg(make_thumb(path));
  const VImage thumb = testing::decode_jpeg(jpeg);
  EXPECT_EQ(thumb.width(), 1280);
  EXPECT_EQ(thumb.height(), 1280);
  EXPECT_EQ(markers_of(jpeg).luminance_dc_step, dc_step_at(70));
  // Equal sizes mean that the picture reached the encoder unscaled and was encoded afresh at 70,
  // not made from the JPEG of the first attempt.
  EXPECT_EQ(jpeg.size(), encoded_size(70));
  EXPECT_LE(jpeg.size(), MAX_THUMB_BYTES);
}

// Shrinking on load must not cost visible quality: the thumbnail stays close
// to one made from the fully decoded photo with the same resampling and
// encoding.
TEST(MakeThumb, ShrinkOnLoadStaysCloseToAFullDecode) {
  TempDir dir;
  const auto painted = [&](const char* name, int width, int height, const std::string& exif) {
    std::string jpeg = testing::blob_bytes(
        testing::grainy_image(width, height)
            .jpegsave_buffer(VImage::option()->set("Q", 90)->set("strip", true)));
    // The EXIF goes in after encoding, because the strip option would have removed it.
    if (!exif.empty()) jpeg = testing::with_exif(jpeg, exif);
    testing::write_file(dir / name, jpeg);
    return dir / name;
  };
  // A camera's 12 megapixels, and a phone's 8 stored sideways.
  const std::vector<fs::path> photos = {
      painted("camera.jpg", 4032, 3024, ""),
      painted("phone.jpg", 3264, 2448,
              testing::tiff_block({{testing::short_value(0x0112, 6)}, {}, {}}))};
  for (const fs::path& path : photos) {
    const std::string name = path.filename().string();
    const VImage thumb = testing::decode_jpeg(thumb_jpeg(make_thumb(path)));
    // Turned before it is measured, so that the scales below refer to the upright picture: the
    // sideways 3264x2448 becomes 2448x3264 and its thumbnail 960x1280.
    const VImage full = VImage::new_from_file(path.c_str()).autorot();
    const VImage resized =
        full.resize(static_cast<double>(thumb.width()) / full.width(),
                    VImage::option()
                        ->set("vscale", static_cast<double>(thumb.height()) / full.height())
                        ->set("kernel", VIPS_KERNEL_LANCZOS3)
                        ->set("gap", 0.0));
    // The reference goes through the same JPEG loss as the thumbnail, which leaves the shrinking
    // on load as the difference to be measured.
    const VImage reference = testing::decode_jpeg(
        testing::blob_bytes(resized.jpegsave_buffer(VImage::option()
                                                        ->set("Q", 82)
                                                        ->set("optimize_coding", true)
                                                        ->set("interlace", true)
                                                        ->set("strip", true))));
    ASSERT_EQ(reference.width(), thumb.width()) << name;
    ASSERT_EQ(reference.height(), thumb.height()) << name;
    // 38 dB is a mean squared error of about 10.3, or some 3.2 levels out of 255.
    EXPECT_GE(psnr(thumb, reference), 38.0) << name;
  }
}

TEST(MakeThumb, ColourModelsBecomeEightBitRgb) {
  struct Case {
    const char* name;
    VImage image;
    // Appended to the file name in brackets, which is how libvips takes options for a saver.
    const char* save_options;
    std::vector<double> colour;
  };
  const VImage plane = VImage::black(64, 48).cast(VIPS_FORMAT_FLOAT);
  // The new picture takes its size and number format from plane and one band from each value. The
  // plane is float so that 65535 survives until the cast; in 8 bits it would be clipped to 255.
  const auto fill = [&](std::vector<double> values) { return plane.new_from_image(values); };
  // Alpha is dropped, not blended: the fully transparent grey and red keep their colour instead of
  // taking that of a background. Sixteen bits scale down by 257, so 32896 becomes 128.
  const Case cases[] = {
      {"grey.png",
       fill({200})
           .cast(VIPS_FORMAT_UCHAR)
           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)),
       "",
       {200, 200, 200}},
      {"grey_alpha.png",
       fill({60, 0})
           .cast(VIPS_FORMAT_UCHAR)
           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)),
       "",
       {60, 60, 60}},
      {"transparent_red.png", fill({255, 0, 0, 0}).cast(VIPS_FORMAT_UCHAR), "", {255, 0, 0}},
      {"palette.png", fill({20, 120, 220}).cast(VIPS_FORMAT_UCHAR), "[palette]", {20, 120, 220}},
      {"sixteen.png",
       fill({65535, 32896, 0})
           .cast(VIPS_FORMAT_USHORT)
           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
       "",
       {255, 128, 0}},
      {"rgb.tif", fill({30, 200, 90}).cast(VIPS_FORMAT_UCHAR), "", {30, 200, 90}},
      {"rgb.webp", fill({30, 200, 90}).cast(VIPS_FORMAT_UCHAR), "[lossless]", {30, 200, 90}},
      {"rgb.bmp", fill({30, 200, 90}).cast(VIPS_FORMAT_UCHAR), "", {30, 200, 90}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    c.image.write_to_file((path.string() + c.save_options).c_str());
    const VImage thumb = testing::decode_jpeg(thumb_jpeg(make_thumb(path)));
    ASSERT_EQ(thumb.bands(), 3) << c.name;
    EXPECT_EQ(thumb.width(), 64) << c.name;
    for (int band = 0; band < 3; ++band) {
      // The pictures are of one flat colour, so a band's average stands for every pixel. The
      // tolerance covers the rounding of colour conversion and JPEG.
      EXPECT_NEAR(thumb.extract_band(band).avg(), c.colour[band], 4.0)
          << c.name << " band " << band;
    }
  }
}

TEST(MakeThumb, CmykJpegBecomesRgb) {
  // No ink in any of the four bands is white. A conversion that took the bands for RGB, or read
  // them inverted, would come out dark and fail the average below.
  const VImage white = VImage::black(64, 48)
                           .new_from_image({0, 0, 0, 0})
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
  TempDir dir;
  const fs::path path = dir / "cmyk.jpg";
  white.jpegsave(path.c_str());
  // Makes sure that the file really holds four bands, or the test would only repeat the RGB case.
  ASSERT_EQ(VImage::new_from_file(path.c_str()).bands(), 4);
  const VImage thumb = testing::decode_jpeg(thumb_jpeg(make_thumb(path)));
  EXPECT_EQ(thumb.bands(), 3);
  EXPECT_GT(thumb.avg(), 200.0);
}

TEST(MakeThumb, FailuresCarryAKind) {
  TempDir dir;
  const std::string jpeg = testing::jpeg_of(testing::pattern_image(640, 480));
  fs::create_directory(dir / "folder.jpg");
  // The kind follows from what is found on disk, not from the extension: text and a PDF named .jpg
  // are unidentified, and a directory counts as no file. The cut-off photo still has a readable
  // start, so it is recognised and fails as a vips error.
  const std::pair<const char*, const char*> cases[] = {
      {"missing.jpg", "FileNotFoundError"},
      {"folder.jpg", "FileNotFoundError"},
      {"empty.jpg", "UnidentifiedImageError"},
      {"text.jpg", "UnidentifiedImageError"},
      {"document.jpg", "UnidentifiedImageError"},
      {"huge.png", "DecompressionBombError"},
      {"truncated.jpg", "VipsError"},
  };
  write_image(dir, "empty.jpg", "");
  write_image(dir, "text.jpg", "this is not a photo\n");
  write_image(dir, "document.jpg", "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n");
  // 100000 x 100000 is ten billion pixels, claimed by a small file; it has to be refused by its
  // stated size.
  write_image(dir, "huge.png", testing::png_claiming(100000, 100000));
  write_image(dir, "truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
  for (const auto& [name, kind] : cases) {
    try {
      make_thumb(dir / name);
      // Records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << name << " made a thumbnail";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), kind) << name << ": " << e.what();
    }
  }
}

TEST(MakeThumb, DamagedPictureDataFailsWithAKind) {
  TempDir dir;
  // Orientation 1 asks for no turn, so turning has no part in the failure.
  const std::string exif = testing::tiff_block({{testing::short_value(0x0112, 1)}, {}, {}});
  testing::write_file(dir / "damaged.jpg", testing::damaged_jpeg(exif));
  try {
    make_thumb(dir / "damaged.jpg");
    ADD_FAILURE() << "the damaged photo made a thumbnail";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "VipsError") << e.what();
  }
}

TEST(MakeThumb, EveryOrientationSampleLooksTheSame) {
  for (const char* shape : {"Landscape", "Portrait"}) {
    const auto thumb_of = [&](int orientation) {
      // Sample 0 of each shape is the reference that the samples 1 to 8 are held against.
      const fs::path path = testing::photos_dir() / "orientation" /
                            (std::string(shape) + "_" + std::to_string(orientation) + ".jpg");
      return testing::decode_jpeg(thumb_jpeg(make_thumb(path)));
    };
    const VImage reference = thumb_of(0);
    const bool landscape = std::string(shape) == "Landscape";
    // The samples are smaller than a thumbnail: they keep their size.
    EXPECT_EQ(reference.width(), landscape ? 450 : 300);
    EXPECT_EQ(reference.height(), landscape ? 300 : 450);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      const VImage thumb = thumb_of(orientation);
      // Orientations 5 to 8 include a quarter turn, so ignoring one swaps width and height and
      // fails here. 2 to 4 keep the size and can only be caught by the pixel difference below.
      ASSERT_EQ(thumb.width(), reference.width()) << shape << orientation;
      ASSERT_EQ(thumb.height(), reference.height()) << shape << orientation;
      EXPECT_LT(mean_difference(thumb, reference), 6.0) << shape << orientation;
    }
  }
}

}  // namespace
}  // namespace tarvimo
