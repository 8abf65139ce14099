// Photo metadata: shooting date, camera, position and stored pixel size of
// one photo file, read from its header and EXIF only (pixels are never
// decoded here), and the solar term of a date. Thread-safe: read_meta starts
// the image libraries itself when the run has not.
#pragma once

#include <filesystem>
#include <string>

#include "tarvimo_sync/analysis/photo_header.h"

namespace tarvimo {

struct PhotoMeta {
  std::string taken_date;  // "YYYY-MM-DD", or "" when no date was found
  int year = 0;
  int month = 0;
  int day = 0;
  std::string camera;  // make and model, at most 120 characters
  double gps_lat = 0.0;
  double gps_lon = 0.0;
  long long width = 0;  // stored size, before the EXIF orientation (from exiv2,
                        // or libvips's header where exiv2 tells none); for
                        // HEIF the coded size before the container's rotation
  long long height = 0;
};

// Never fails: whatever cannot be read keeps its default; the date falls
// back to one written in the file name, then to the modification time.
// HEIF and JPEG XL are read only when `formats` is ALL; their date, camera
// and position come from their Exif block by the same rules as a JPEG's.
PhotoMeta read_meta(const std::filesystem::path& path,
                    PhotoFormats formats = PhotoFormats::STANDARD);

// The solar term in which a month and day fall; "" when either is 0.
// Throws std::invalid_argument for a month outside 0..12.
std::string solar_term_of(int month, int day);

}  // namespace tarvimo
