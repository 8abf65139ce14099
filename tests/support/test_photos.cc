/*
 * Paints one noise image with libvips, keeps its JPEG bytes for the life of the process, and
 * writes each test photo as those bytes plus a tail of zeros whose length depends on the serial.
 */
#include "tests/support/test_photos.h"

#include <vips/vips8>

#include <cstdio>
#include <string>
#include <vector>

#include "tarvimo_sync/analysis/image_component.h"
#include "tests/support/test_support.h"

namespace tarvimo::testing {

namespace {

const std::string& noisy_jpeg() {
  static const std::string jpeg = [] {
    init_image_libraries();
    auto noise = vips::VImage::gaussnoise(200, 150, vips::VImage::option()->set("sigma", 60));
    auto rgb =
        vips::VImage::bandjoin(std::vector<vips::VImage>{noise, noise.rot180(), noise.fliphor()})
            .cast(VIPS_FORMAT_UCHAR);
    void* data = nullptr;
    size_t size = 0;
    rgb.write_to_buffer(".jpg", &data, &size, vips::VImage::option()->set("Q", 95));
    std::string bytes(static_cast<char*>(data), size);
    // libvips allocates the buffer with GLib, so g_free must release it, after the copy.
    g_free(data);
    return bytes;
  }();
  return jpeg;
}

}  // namespace

void write_photo(const fs::path& path, int serial) {
  // Serial 0 appends one zero byte and serial 2 three, so different serials also give different
  // file sizes.
  write_file(path, noisy_jpeg() + std::string(static_cast<size_t>(serial) + 1, '\0'));
}

void write_photos(const fs::path& folder, int count, int first) {
  for (int serial = first; serial < first + count; ++serial) {
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.jpg", serial);
    write_photo(folder / name, serial);
  }
}

}  // namespace tarvimo::testing
