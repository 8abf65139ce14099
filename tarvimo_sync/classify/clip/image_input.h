// Photos as the model sees them: decoded at full size by libvips into
// three-channel 8-bit sRGB as stored (the EXIF orientation is not applied),
// then resized, centre-cropped and normalised as the model's
// preprocessor_config.json says, with the same bicubic resampling the model
// was published with, either from a full-size copy in memory or streamed
// from the decoder a few rows at a time. Thread-safe (libvips is); a
// SharedDecode is shared between threads as its comment says.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <vips/vips8>

#include "tarvimo_sync/analysis/photo_header.h"
#include "tarvimo_sync/classify/clip/bicubic_resize.h"
#include "tarvimo_sync/classify/clip/model_config.h"

namespace tarvimo::clip {

// The photo at `path`, opened by the photo loader, decoded into memory as
// 3-band 8-bit sRGB: grey is spread over three bands, palette and 16-bit
// images are converted, 8-bit CMYK by the plain ink formula (no colour
// management), alpha is dropped. Throws (vips::VError or Error) when it
// cannot be read or decoded, a truncated file included.
// HEIF and JPEG XL are taken only when `formats` is ALL.
// The model's resampling needs every pixel: a decoder's shrink on load,
// even to twice the model's input, moves the scores of the tiny test model
// by up to 0.3. When `turn` (from large_decode_turn) is given, a large
// decode locks it first, and the caller keeps it locked as long as it
// holds the pixels; without it the caller must be the only one decoding.
vips::VImage decode_rgb(const std::filesystem::path& path,
                        PhotoFormats formats = PhotoFormats::STANDARD,
                        std::unique_lock<std::mutex>* turn = nullptr);

// decode_rgb and preprocess in one pass, a few rows at a time, so that the
// full-size image is never held (except a CMYK photo's, converted in
// memory): appends what preprocess would. Throws what decode_rgb throws
// when the photo cannot be decoded, before anything is appended. When it
// decodes but cannot be pre-processed (the crop does not fit), nothing is
// appended and `failure` gets the error's kind. `turn` as for decode_rgb.
void decode_preprocessed(const std::filesystem::path& path, const PreprocessConfig& config,
                         PhotoFormats formats, std::unique_lock<std::mutex>* turn,
                         std::vector<float>& out, std::string& failure);

// Appends the pre-processed pixels of `rgb` (as decode_rgb gives it): 3
// planes of crop_height × crop_width floats, channel by channel. The
// shortest edge is resized to `shortest_edge` with bicubic resampling (the
// long edge in proportion, rounded down), the centre is cropped, and each
// value becomes (v · rescale_factor − mean) / std. Throws Error of kind
// ImageError when the crop does not fit.
void preprocess(const vips::VImage& rgb, const PreprocessConfig& config, std::vector<float>& out);

// One photo decoded on one thread while other threads resample its rows as
// they arrive, so that a photo alone keeps every compute thread busy; the
// decoded rows pass through a few buffers of SHARE_ROWS rows, never the
// whole image. decode() runs once, on one thread; help() on any number of
// other threads at the same time, before, during or after it. Neither
// waits for the other to start: decode() resamples what no helper takes.
class SharedDecode {
 public:
  SharedDecode(std::filesystem::path path, const PreprocessConfig& config, PhotoFormats formats);

  // As decode_preprocessed; a helper's failure is the photo's `failure`.
  // Returns once every helper has left the photo's rows.
  void decode(std::unique_lock<std::mutex>* turn, std::vector<float>& out, std::string& failure);

  // Waits for the photo's header, then resamples decoded strips until none
  // is left to take or the decode has failed. Never throws.
  void help();

 private:
  static constexpr int SHARE_ROWS = 64;  // rows decoded at a time
  static constexpr int PIECES = 4;       // strips a share is resampled in
  static constexpr int SLOTS = 3;        // shares held at once

  // One buffer of decoded rows.
  struct Share {
    std::optional<vips::VRegion> region;
    int first = 0;
    int count = 0;
    int pending = 0;  // its strips not yet resampled
  };

  void start(const vips::VImage& image, std::string& failure);
  // Resamples strip `strip` (PIECES to a share) with the lock released.
  void resample(std::unique_lock<std::mutex>& lock, int strip);

  const std::filesystem::path path_;
  const PreprocessConfig config_;
  const PhotoFormats formats_;

  // Guarded by mutex_; set by start(), and the rows of a share are written
  // only while no strip of it is pending.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<vips::VImage> image_;
  std::optional<CropResize> resize_;
  std::array<Share, SLOTS> shares_;
  bool started_ = false;
  bool ended_ = false;
  bool failed_ = false;  // the photo did not decode
  int published_ = 0;    // shares decoded so far
  int taken_ = 0;        // strips taken, in order
  int in_flight_ = 0;    // strips being resampled
  std::string helper_failure_;
};

}  // namespace tarvimo::clip
