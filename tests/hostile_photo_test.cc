// Hostile photos: files made to hang, exhaust or crash the photo readers.
// Each must end its photo quickly, with a failure of the right kind or
// with a thumbnail made within the decoding budget, and a run over all of
// them must finish.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>

#include "tarvimo_sync/analysis/decode_memory.h"
#include "tarvimo_sync/analysis/photo_header.h"
#include "tarvimo_sync/analysis/photo_loader.h"
#include "tarvimo_sync/analysis/photo_meta.h"
#include "tarvimo_sync/analysis/thumbnail.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/json_style.h"
#include "tests/analysis_fixtures.h"

namespace tarvimo {
namespace {

using testing::TempDir;
using vips::VImage;
namespace fs = std::filesystem;

std::string le16(uint16_t value) {
  std::string out;
  testing::put16(out, value);
  return out;
}

// A small JPEG of libvips's whose frame header is rewritten to claim
// `width` × `height`: the scans that follow are far too short for it.
std::string jpeg_claiming(uint16_t width, uint16_t height, bool progressive, bool subsample) {
  init_image_libraries();
  VipsBlob* blob = testing::pattern_image(64, 64).jpegsave_buffer(
      VImage::option()
          ->set("interlace", progressive)
          ->set("subsample_mode",
                subsample ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF));
  std::string jpeg = testing::blob_bytes(blob);
  const char marker = progressive ? '\xC2' : '\xC0';
  size_t sof = 2;
  while (sof + 4 < jpeg.size() && jpeg[sof + 1] != marker) {
    sof += 2 + (static_cast<unsigned char>(jpeg[sof + 2]) << 8 |
                static_cast<unsigned char>(jpeg[sof + 3]));
  }
  if (sof + 9 >= jpeg.size()) throw std::runtime_error("no frame header");
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

// The start of a HEIF whose "ftyp" box claims a gigabyte (its first byte
// changed from 0x00 to 0x40), renamed .jpg: the boxes of a real one, made
// here by hand (libheif's encoder leaks at exit).
std::string heif_with_huge_ftyp() {
  std::string heif(
      "\x40\x00\x00\x18"
      "ftypheic\x00\x00\x00\x00"
      "mif1heic",
      24);
  heif += std::string(
      "\x00\x00\x00\x21"
      "meta\x00\x00\x00\x00",
      12);
  heif += std::string(
      "\x00\x00\x00\x21"
      "hdlr\x00\x00\x00\x00\x00\x00\x00\x00"
      "pict",
      20);
  heif += std::string(29 * 1024, '\x5A');
  return heif;
}

// The header object of an ASF (Windows Media) file claiming huge sizes.
std::string asf_header() {
  std::string asf("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
  asf += std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8);  // object size
  asf += std::string("\xFF\xFF\x00\x00\x01\x02", 6);          // objects, reserved
  asf += std::string(64, '\xAB');
  return asf;
}

// A GIF with a 65535 × 2730 canvas and no image in it.
std::string gif_canvas_bomb() {
  return "GIF89a" + le16(65535) + le16(2730) + std::string("\x00\x00\x00;", 4);
}

std::string png_of(const VImage& image) {
  return testing::blob_bytes(image.pngsave_buffer(VImage::option()->set("compression", 9)));
}

struct HostileCase {
  const char* name;
  std::string bytes;
  const char* kind;  // nullptr: a thumbnail is made
};

std::vector<HostileCase> hostile_cases() {
  return {
      {"heif_ftyp.jpg", heif_with_huge_ftyp(), "UnidentifiedImageError"},
      {"asf.jpg", asf_header(), "UnidentifiedImageError"},
      {"gif_bomb.jpg", gif_canvas_bomb(), "UnidentifiedImageError"},
      // 13000² progressive 4:4:4: over a gigabyte of coefficients.
      {"progressive_bomb.jpg", jpeg_claiming(13000, 13000, true, false), "DecompressionBombError"},
      // 7000² progressive 4:2:0: about 150 MB, within the budget. The scans
      // end long before the frame does; the decoder fills the rest in grey.
      {"progressive_short.jpg", jpeg_claiming(7000, 7000, true, true), nullptr},
      {"baseline_short.jpg", jpeg_claiming(13000, 13000, false, true), nullptr},
      // Adam7 PNGs are decoded whole: 13000² RGB twice over.
      {"interlaced_bomb.png", testing::png_claiming(13000, 13000, true), "DecompressionBombError"},
      {"png_short.png", testing::png_claiming(13000, 13000), "VipsError"},
      {"png_large.png", png_of(VImage::black(8000, 8000)), nullptr},
  };
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HostilePhoto, EachEndsItsPhotoQuicklyWithTheRightKind) {
  TempDir dir;
  for (const HostileCase& c : hostile_cases()) {
    const fs::path path = dir / c.name;
    testing::write_file(path, c.bytes);
    const auto start = std::chrono::steady_clock::now();
    const PhotoMeta meta = read_meta(path);
    EXPECT_LT(seconds_since(start), 5.0) << c.name;
    if (c.kind != nullptr && std::string(c.kind) == "UnidentifiedImageError") {
      EXPECT_EQ(meta.width, 0) << c.name;
    }
    try {
      const Thumbnail thumb = make_thumb(path);
      EXPECT_EQ(c.kind, nullptr) << c.name << " made a thumbnail of " << thumb.bytes << " bytes";
      EXPECT_GT(thumb.bytes, 0u) << c.name;
    } catch (const Error& e) {
      ASSERT_NE(c.kind, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
    EXPECT_LT(seconds_since(start), 30.0) << c.name;
  }
}

// A dry run over all of them ends, with one failure item per photo that
// failed and its kind.
TEST(HostilePhoto, RunOverThemFinishes) {
  TempDir dir;
  std::multiset<std::string> expected;
  for (const HostileCase& c : hostile_cases()) {
    // Padded past the scanner's least photo size; decoders stop before it.
    testing::write_file(dir / "photos" / c.name, c.bytes + std::string(40000, '\0'));
    if (c.kind != nullptr) expected.insert(std::string("读图失败:") + c.kind);
  }
  const auto run =
      testing::run_process({(testing::binary_dir() / "tarvimo_sync" / "tarvimo_sync").string(),
                            "--dir", (dir / "photos").string(), "--state",
                            (dir / "state.json").string(), "--dry-run", "--classify", "off"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::multiset<std::string> failed;
  const Json state = parse_json(testing::read_file(dir / "state.json"));
  for (const auto& [id, item] : state["items"].items()) {
    failed.insert(item["err"].get<std::string>());
  }
  EXPECT_EQ(failed, expected) << run.out;
}

TEST(HostilePhoto, LegalBaselineJpegAtThePixelLimitStillPasses) {
  init_image_libraries();
  TempDir dir;
  const fs::path path = dir / "limit.jpg";
  // 13377² = 178,944,129 pixels, just under the limit.
  VImage::black(13377, 13377, VImage::option()->set("bands", 3)).jpegsave(path.c_str());
  const Thumbnail thumb = make_thumb(path);
  EXPECT_GT(thumb.bytes, 0u);
  EXPECT_LE(thumb.bytes, MAX_THUMB_BYTES);
}

// The kind of make_thumb's failure on `path`, or "" when it succeeds.
std::string failure_kind(const fs::path& path) {
  try {
    make_thumb(path);
  } catch (const Error& e) {
    return e.kind();
  }
  return "";
}

TEST(HostilePhoto, UnreadablePhotoIsAPermissionError) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path path = dir / "locked.jpg";
  testing::write_file(path, testing::solid_jpeg(64, 48));
  fs::permissions(path, fs::perms::none);
  if (geteuid() != 0) {
    EXPECT_EQ(failure_kind(path), "PermissionError");
    return;
  }
  // Root reads every file: the check runs in a child that has become
  // "nobody". Only the opening is tried there, before any image library.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    try {
      read_photo_header(path);
    } catch (const Error& e) {
      _exit(e.kind() == "PermissionError" ? 0 : 3);
    }
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PhotoHeader, FormatComesFromTheContent) {
  const std::pair<std::string, std::optional<PhotoFormat>> cases[] = {
      {std::string("\xFF\xD8\xFF\xE0", 4), PhotoFormat::JPEG},
      {std::string("\x89PNG\r\n\x1A\n", 8), PhotoFormat::PNG},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), PhotoFormat::WEBP},
      {std::string("II*\0", 4), PhotoFormat::TIFF},
      {std::string("MM\0*", 4), PhotoFormat::TIFF},
      {"BM\x36\x00", PhotoFormat::BMP},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), std::nullopt},
      {"GIF89a", std::nullopt},
      {std::string("\x00\x00\x00\x18"
                   "ftypheic",
                   12),
       PhotoFormat::HEIF},  // a photo only for runs that take every format
      {std::string("\xFF\xD8", 2), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [head, format] : cases) EXPECT_EQ(photo_format_of(head), format) << head;
}

TEST(PhotoHeader, JpegFrameIsFoundPastOtherSegmentsOrNotAtAll) {
  std::istringstream progressive(jpeg_claiming(4000, 3000, true, true));
  const auto frame = read_jpeg_frame(progressive);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->progressive);
  EXPECT_EQ(frame->width, 4000);
  EXPECT_EQ(frame->height, 3000);
  ASSERT_EQ(frame->components.size(), 3u);
  EXPECT_EQ(frame->components[0].horizontal, 2);
  EXPECT_EQ(frame->components[1].horizontal, 1);

  const std::string baseline = jpeg_claiming(640, 480, false, false);
  for (const std::string& broken :
       {baseline.substr(0, baseline.find("\xFF\xC0")), std::string("\xFF\xD8\xFF\xDA", 4),
        std::string("\xFF\xD8\xFF\xE1\x00\x01", 6), std::string("\xFF\xD8\xFF\xE1\xFF\xFF", 6)}) {
    std::istringstream in(broken);
    EXPECT_FALSE(read_jpeg_frame(in)) << broken.size();
  }
}

TEST(DecodeMemory, EstimatesFollowTheDecoders) {
  const auto jpeg = [](bool progressive, int luma_h, int luma_v) {
    PhotoHeader header;
    header.format = PhotoFormat::JPEG;
    header.jpeg = JpegFrame{0, 0, progressive, {{luma_h, luma_v}, {1, 1}, {1, 1}}};
    return header;
  };
  const auto png = [](bool interlaced) {
    PhotoHeader header;
    header.format = PhotoFormat::PNG;
    header.png = PngHeader{0, 0, 3, interlaced};
    return header;
  };
  constexpr uint64_t MiB = 1 << 20;
  // A baseline JPEG at the pixel limit shrinks by 8 on load: a few MiB.
  EXPECT_LT(decode_memory(jpeg(false, 2, 2), 13377, 13377, 8), 16 * MiB);
  // Progressive 13000² keeps its coefficients: 4:2:0 fits, 4:4:4 does not.
  const uint64_t subsampled = decode_memory(jpeg(true, 2, 2), 13000, 13000, 8);
  EXPECT_GT(subsampled, LARGE_DECODE_BYTES);
  EXPECT_LT(subsampled, MAX_DECODE_BYTES);
  EXPECT_NEAR(static_cast<double>(subsampled), 13000.0 * 13000 * 2 * 1.5, 20.0 * MiB);
  EXPECT_GT(decode_memory(jpeg(true, 1, 1), 13000, 13000, 8), MAX_DECODE_BYTES);
  // PNG streams its rows unless interlaced; its decoded copy stays whole.
  EXPECT_EQ(decode_memory(png(false), 1000, 1000, 1), 3'000'000u);
  EXPECT_LT(decode_memory(png(false), 13000, 13000, 1), MAX_DECODE_BYTES);
  EXPECT_GT(decode_memory(png(true), 13000, 13000, 1), MAX_DECODE_BYTES);
  EXPECT_LT(decode_memory(png(false), 4000, 3000, 1), LARGE_DECODE_BYTES);
}

}  // namespace
}  // namespace tarvimo
