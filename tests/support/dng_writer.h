// A camera RAW made on the spot: a DNG written with libtiff whose sensor data
// is a picture laid out behind an RGGB colour filter, with an optional
// embedded JPEG preview and the capture tags a camera writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvimo::testing {

struct DngSpec {
  // The sensor picture: 8-bit RGB rows, width × height, even sizes.
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  // The embedded preview, a whole baseline JPEG stream, and its size; none
  // when empty.
  std::string preview_jpeg;
  int preview_width = 0;
  int preview_height = 0;
  int orientation = 1;  // the TIFF/EXIF orientation of the main directory
  std::string make = "Tarvimo";
  std::string model = "Test Camera";
  std::string date_time;  // "YYYY:MM:DD HH:MM:SS", or none
};

// Writes the DNG; throws std::runtime_error when libtiff fails.
void write_dng(const std::filesystem::path& path, const DngSpec& content);

}  // namespace tarvimo::testing
