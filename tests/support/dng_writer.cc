/*
 * Writes a small DNG through libtiff from a DngSpec. write_dng checks the picture size, opens the
 * file, puts the camera tags in the first directory, and then writes either the sensor data alone
 * or a JPEG preview followed by the sensor data in a sub-directory. The helpers all act on the
 * directory libtiff currently has open, so the order of calls decides where each tag ends up. A
 * failing libtiff call becomes a std::runtime_error naming the step.
 */
#include "tests/support/dng_writer.h"

#include <tiffio.h>

#include <memory>
#include <stdexcept>

namespace tarvimo::testing {
namespace {

// The sensor's 12-bit range; the picture's 8-bit values are spread over it.
constexpr uint32_t WHITE_LEVEL = 4095;

// Fits the libtiff calls that return exactly 1 on success; both 0 and -1 count as failure.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("write_dng: ") + what);
}

// RGGB: red at even rows and columns, blue at odd ones, green between.
int filter_channel(int x, int y) {
  // The result is an offset into an RGB triple: 0 red, 1 green, 2 blue.
  return (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
}

// Sets every tag its directory needs, because it may run on the first directory or on a fresh one
// after the preview. The caller finishes the directory with TIFFWriteDirectory.
void write_sensor(TIFF* tiff, const DngSpec& content) {
  check(TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0), "subfile type");
  check(TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, content.width), "width");
  check(TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, content.height), "height");
  check(TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16), "bits");
  check(TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1), "samples");
  check(TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE), "compression");
  check(TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, 32803), "photometric (CFA)");
  check(TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), "planar");
  // The whole picture is one strip.
  check(TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, content.height), "rows per strip");
  const uint16_t repeat[2] = {2, 2};
  check(TIFFSetField(tiff, TIFFTAG_CFAREPEATPATTERNDIM, repeat), "CFA repeat");
  // The same 2 × 2 tile as filter_channel, read row by row: red, green, green, blue. Change both
  // together, or readers will take samples for the wrong colour.
  const uint8_t pattern[4] = {0, 1, 1, 2};
  check(TIFFSetField(tiff, TIFFTAG_CFAPATTERN, 4, pattern), "CFA pattern");
  const uint32_t white[1] = {WHITE_LEVEL};
  check(TIFFSetField(tiff, TIFFTAG_WHITELEVEL, 1, white), "white level");
  std::vector<uint16_t> row(static_cast<size_t>(content.width));
  for (int y = 0; y < content.height; ++y) {
    for (int x = 0; x < content.width; ++x) {
      // Each pixel keeps just one of its three values. With width 4, the pixel x = 1, y = 1 is
      // blue, so the index is (1 * 4 + 1) * 3 + 2 = 17.
      const size_t at = (static_cast<size_t>(y) * content.width + x) * 3 + filter_channel(x, y);
      // Scales 0..255 to 0..4095, rounding down: 255 gives 4095 and 128 gives 2055. The largest
      // product, 1044225, fits easily in 32 bits.
      row[static_cast<size_t>(x)] = static_cast<uint16_t>(content.rgb.at(at) * WHITE_LEVEL / 255);
    }
    check(TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0), "sensor row");
  }
}

// The size tags come from the spec and are not compared with the JPEG stream, so the caller must
// give the stream's real dimensions.
void write_preview(TIFF* tiff, const DngSpec& content) {
  check(TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE), "subfile type");
  check(TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, content.preview_width), "preview width");
  check(TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, content.preview_height), "preview height");
  check(TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8), "preview bits");
  check(TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3), "preview samples");
  check(TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JPEG), "preview compression");
  check(TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR), "preview photometric");
  check(TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), "preview planar");
  check(TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, content.preview_height), "preview rows");
  // The stream goes in as the camera wrote it, one strip, never re-encoded.
  if (TIFFWriteRawStrip(tiff, 0, const_cast<char*>(content.preview_jpeg.data()),
                        static_cast<tmsize_t>(content.preview_jpeg.size())) < 0) {
    // TIFFWriteRawStrip returns the number of bytes written or -1, so check(), which expects 1,
    // cannot be used for it.
    throw std::runtime_error("write_dng: preview strip");
  }
}

// Must run before the first TIFFWriteDirectory, so that make, model, orientation and date land in
// the main directory with or without a preview.
void write_camera_tags(TIFF* tiff, const DngSpec& content) {
  const uint8_t version[4] = {1, 4, 0, 0};
  check(TIFFSetField(tiff, TIFFTAG_DNGVERSION, version), "DNG version");
  check(TIFFSetField(tiff, TIFFTAG_MAKE, content.make.c_str()), "make");
  check(TIFFSetField(tiff, TIFFTAG_MODEL, content.model.c_str()), "model");
  const std::string unique = content.make + " " + content.model;
  check(TIFFSetField(tiff, TIFFTAG_UNIQUECAMERAMODEL, unique.c_str()), "unique model");
  check(TIFFSetField(tiff, TIFFTAG_ORIENTATION, content.orientation), "orientation");
  // sRGB's XYZ-to-RGB matrix: the sensor sees sRGB primaries.
  const float matrix[9] = {3.2406f, -1.5372f, -0.4986f, -0.9689f, 1.8758f,
                           0.0415f, 0.0557f,  -0.2040f, 1.0570f};
  check(TIFFSetField(tiff, TIFFTAG_COLORMATRIX1, 9, matrix), "colour matrix");
  // Equal values mean that equal red, green and blue samples are already neutral grey, so no white
  // balance shifts the picture's colours.
  const float neutral[3] = {1.0f, 1.0f, 1.0f};
  check(TIFFSetField(tiff, TIFFTAG_ASSHOTNEUTRAL, 3, neutral), "neutral");
  if (!content.date_time.empty()) {
    check(TIFFSetField(tiff, TIFFTAG_DATETIME, content.date_time.c_str()), "date");
  }
}

}  // namespace

void write_dng(const std::filesystem::path& path, const DngSpec& content) {
  // Checked before the file is opened, so a wrong spec leaves no file behind. A 4 × 2 picture
  // needs 4 * 2 * 3 = 24 bytes.
  if (content.rgb.size() != static_cast<size_t>(content.width) * content.height * 3) {
    throw std::runtime_error("write_dng: picture size");
  }
  // The pointer closes the file on every way out, including a throw from a helper; a file that was
  // already begun stays on disk then.
  const std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "w"), TIFFClose);
  if (tiff == nullptr) throw std::runtime_error("write_dng: cannot open " + path.string());
  write_camera_tags(tiff.get(), content);
  if (content.preview_jpeg.empty()) {
    write_sensor(tiff.get(), content);
    check(TIFFWriteDirectory(tiff.get()), "directory");
    return;
  }
  // The preview in the main directory, the sensor data in its sub-directory,
  // as cameras lay them out.
  uint64_t sub_directory = 0;
  // Announcing one sub-directory makes libtiff link the next directory written as that child and
  // fill in its offset, so the 0 is only a placeholder.
  check(TIFFSetField(tiff.get(), TIFFTAG_SUBIFD, 1, &sub_directory), "sub-directory");
  write_preview(tiff.get(), content);
  // Ends the main directory and starts an empty one, which the sensor data then fills.
  check(TIFFWriteDirectory(tiff.get()), "main directory");
  write_sensor(tiff.get(), content);
  check(TIFFWriteDirectory(tiff.get()), "sensor directory");
}

}  // namespace tarvimo::testing
