// RAW thumbnails: make_thumb on painted 24-megapixel DNGs that carry a JPEG
// preview, full-size (as Canon and Sony cameras embed one) or 1620 pixels
// wide (Nikon), against LibRaw's half-size development of the same file
// (what a RAW without a usable preview costs) and against make_thumb on a
// JPEG of the same picture and pixel count. The painted sensor data is
// uncompressed, which makes LibRaw's unpacking cheaper than a camera's
// compressed RAW would. Medians of processor time on one thread, all in one
// run. Run by hand:
//
//   raw_thumbnail_bench [--repeat N] [--width W --height H] [--keep FOLDER]
//
// --keep writes the painted files into FOLDER and leaves them there.
#include <libraw/libraw.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <vips/vips8>

#include "tarvimo_sync/analysis/image_component.h"
#include "tarvimo_sync/analysis/thumbnail.h"
#include "tests/support/dng_writer.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using vips::VImage;

// The median processor time of `action` over all the process's threads
// (libvips encodes and resizes on workers of its own): on a shared machine
// it varies far less than the time on the clock.
double median_ms(int repeat, const std::function<void()>& action) {
  std::vector<double> times;
  for (int i = 0; i < repeat; ++i) {
    const std::clock_t start = std::clock();
    action();
    times.push_back(1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Texture at two scales in three bands, with grain: a picture that weighs
// and decodes like a photo.
VImage photo_like(int width, int height) {
  std::vector<VImage> bands;
  for (int band = 0; band < 3; ++band) {
    const VImage coarse = VImage::perlin(width, height, VImage::option()->set("cell_size", 256));
    const VImage fine = VImage::perlin(width, height, VImage::option()->set("cell_size", 16));
    bands.push_back((coarse + fine) * 64.0 + 128.0);
  }
  const VImage grain = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 6.0));
  return (VImage::bandjoin(bands) + grain)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .copy_memory();
}

std::vector<uint8_t> bytes_of(const VImage& image) {
  size_t size = 0;
  void* data = image.write_to_memory(&size);
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  g_free(data);
  return bytes;
}

// LibRaw's half-size development, as a RAW without a usable preview is
// developed: open, unpack, process, 8-bit output.
void develop_half(const fs::path& path) {
  auto raw = std::make_unique<LibRaw>();
  raw->imgdata.params.half_size = 1;
  raw->imgdata.params.output_bps = 8;
  raw->imgdata.params.use_camera_wb = 1;
  if (raw->open_file(path.c_str()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
      raw->dcraw_process() != LIBRAW_SUCCESS) {
    throw std::runtime_error("LibRaw failed on " + path.string());
  }
  int status = 0;
  libraw_processed_image_t* image = raw->dcraw_make_mem_image(&status);
  if (image == nullptr) throw std::runtime_error("LibRaw gave no image");
  LibRaw::dcraw_clear_mem(image);
}

// A DNG of `picture` on its sensor with the picture, at `preview_width`,
// as its JPEG preview.
fs::path paint_dng(const fs::path& path, const VImage& picture, int preview_width) {
  const VImage preview = preview_width == picture.width()
                             ? picture
                             : picture.resize(1.0 * preview_width / picture.width());
  VipsBlob* blob = preview.jpegsave_buffer(VImage::option()->set("Q", 92));
  size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  tarvimo::testing::DngSpec content;
  content.preview_jpeg.assign(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  content.width = picture.width();
  content.height = picture.height();
  content.rgb = bytes_of(picture);
  content.preview_width = preview.width();
  content.preview_height = preview.height();
  content.orientation = 6;
  tarvimo::testing::write_dng(path, content);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 7;
  int width = 6000;
  int height = 4000;
  tarvimo::testing::TempDir temporary;
  fs::path dir = temporary.path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--width") == 0) width = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--height") == 0) height = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--keep") == 0) dir = argv[i + 1];
  }
  fs::create_directories(dir);
  tarvimo::init_image_libraries();
  const VImage picture = photo_like(width, height);
  // The camera's JPEG of the same shot: the same pixel count as the RAW.
  const fs::path jpeg = dir / "camera.jpg";
  picture.jpegsave(jpeg.c_str(), VImage::option()->set("Q", 92));
  const auto thumb = [](const fs::path& path) {
    return [path] { tarvimo::make_thumb(path, tarvimo::PhotoFormats::ALL); };
  };
  std::printf("%d x %d, %d runs each, medians:\n", width, height, repeat);
  const double from_jpeg = median_ms(repeat, thumb(jpeg));
  std::printf("  make_thumb, JPEG of the same pixel count  %9.1f ms\n", from_jpeg);
  // A full-size preview (Canon, Sony) and a 1620-pixel one (Nikon).
  for (const int preview_width : {width, 1620}) {
    const fs::path dng = paint_dng(dir / ("preview" + std::to_string(preview_width) + ".dng"),
                                   picture, preview_width);
    const double from_preview = median_ms(repeat, thumb(dng));
    const double developed = median_ms(repeat, [&] { develop_half(dng); });
    std::printf(
        "  preview %4d wide: make_thumb %7.1f ms, LibRaw half-size %7.1f ms (%.1fx),"
        " against the JPEG %.2fx\n",
        preview_width, from_preview, developed, developed / from_preview, from_preview / from_jpeg);
  }
  return 0;
}
