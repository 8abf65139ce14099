// Camera RAW files through LibRaw: whether a file is one, its pixels for a
// thumbnail (the largest embedded preview the camera wrote, else a
// development of the sensor data, at half size where that is large enough) and the capture data
// LibRaw reads. Each call opens its own LibRaw processor, so calls on different files run in
// parallel.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "tarvimo_sync/analysis/photo_loader.h"

namespace tarvimo {

// A development that runs longer than this is cancelled at LibRaw's next
// step and fails.
inline constexpr int RAW_DECODE_SECONDS = 60;

// Whether LibRaw takes the file at `path` for a RAW of a camera it knows.
// Reads the metadata only; never throws.
bool is_camera_raw(const std::filesystem::path& path);

// The RAW at `path`, ready for a thumbnail of long edge THUMB_LONG_EDGE:
// its largest embedded preview, decoded with the decoder's shrink that
// `shrink` allows, or, when it has no preview of that size that decodes, its
// sensor data developed (at half size unless that falls short of the
// thumbnail's long edge). The image carries the RAW's
// orientation as VIPS_META_ORIENTATION (the preview's own is dropped); the
// full size is the developed size before that orientation. Throws
// tarvimo::Error with the kinds:
//   "UnidentifiedImageError" LibRaw does not know the file (an unknown
//                            camera included);
//   "DecompressionBombError" more than MAX_IMAGE_PIXELS, or a development
//                            that would take more than MAX_DECODE_BYTES;
//   "LibRawError"            the RAW data is damaged, or its development
//                            failed or ran out of time.
// When `turn` is given, a large development locks it first.
LoadedPhoto load_raw(const std::filesystem::path& path, const ShrinkRule& shrink,
                     std::unique_lock<std::mutex>* turn);

// What LibRaw reads of a RAW's capture, without decoding it.
struct RawCapture {
  int64_t width = 0;  // developed size, before the orientation
  int64_t height = 0;
  std::string make;
  std::string model;
  std::optional<std::time_t> taken;  // the camera's clock read as local time
  std::optional<double> latitude;    // signed degrees
  std::optional<double> longitude;
};

// nullopt when LibRaw does not take the file.
std::optional<RawCapture> read_raw_capture(const std::filesystem::path& path);

}  // namespace tarvimo
