// Photos as the model sees them: decoded at full size by libvips into
// three-channel 8-bit sRGB as stored (the EXIF orientation is not applied),
// then resized, centre-cropped and normalised as the model's
// preprocessor_config.json says, with the same bicubic resampling the model
// was published with. Thread-safe (libvips is).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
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

// decode_rgb and preprocess in one pass, strip by strip, so that the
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

// The same pre-processing in steps, so that the rows of one photo can be
// shared out over threads: resample() on different bands may run at the
// same time, append_to() once they have all ended. Holds `rgb` until it is
// destroyed.
class Preprocessing {
 public:
  // Throws Error of kind ImageError when the crop does not fit, or when
  // `rgb` is not 8-bit RGB in memory.
  Preprocessing(const vips::VImage& rgb, const PreprocessConfig& config);

  // Resamples band `band` of `bands` of the photo's rows.
  void resample(size_t band, size_t bands);

  // Appends the pre-processed pixels, as preprocess() does.
  void append_to(std::vector<float>& out) const;

 private:
  vips::VImage rgb_;
  const uint8_t* pixels_;
  PreprocessConfig config_;
  CropResize resize_;
};

}  // namespace tarvimo::clip
