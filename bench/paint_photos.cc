// Paints photo-sized JPEGs for the benchmarks, so that they run from a
// fresh clone: a sky-to-ground blend, a disc, fine stripes and camera grain,
// which make the file weigh and decode like a photo, with the EXIF a camera
// writes (make, model, shooting date, GPS position, orientation).
//
//   paint_photos <folder> <count> <width>x<height> [orientation 1-8]
//
// Writes <folder>/painted_<width>x<height>_<n>.jpg; each photo has its own
// colours, so none is a copy of another.
#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using vips::VImage;

namespace {

// Adding one number per band to a black image gives a float image, so colours can be blended later
// without rounding or clipping.
VImage solid(int width, int height, const std::vector<double>& colour) {
  return VImage::black(width, height, VImage::option()->set("bands", 3)) + colour;
}

// The blended pixels are computed when main saves the result, not here. The order of layers
// matters: the disc covers the blend, while stripes and grain lie over both.
VImage paint(int width, int height, int n) {
  const double hue = n * 0.7;
  const std::vector<double> sky = {120 + 100 * std::sin(hue), 170 + 60 * std::cos(hue), 230};
  const std::vector<double> ground = {60 + 40 * std::cos(hue), 110, 50 + 40 * std::sin(hue)};
  const VImage xyz = VImage::xyz(width, height);
  const VImage y = xyz[1] / double(height);
  VImage scene = solid(width, height, sky) * (1 - y) + solid(width, height, ground) * y;
  VImage disc = VImage::black(width, height);
  // The centre moves with n: n = 1 gives 3/6 of the width, n = 2 gives 4/6 and n = 3 gives 2/6.
  disc.draw_circle({255}, width * (2 + n % 3) / 6, height / 3, height / 6,
                   VImage::option()->set("fill", true));
  // 1 inside the disc and 0 outside; this single band is applied to all three colour bands.
  const VImage mask = disc / 255.0;
  scene = scene * (1 - mask) + solid(width, height, {250, 210, 120}) * mask;
  const VImage stripes = (xyz[0] / (7.0 + n % 5)).sin() * 12.0;
  const VImage grain =
      VImage::gaussnoise(width, height, VImage::option()->set("sigma", 6.0)->set("mean", 0.0));
  // The cast clips to 0..255, so a sky blue of 230 plus 12 of stripe and 20 of grain ends at 255.
  // The copy then sets the colour space tag and leaves the pixels alone.
  return (scene + stripes + grain)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The sign is dropped, since the hemisphere has its own tag. 30.131 becomes 30/1, 7/1 and
// 5160/100: 0.131 * 60 = 7.86 minutes, and 0.86 * 60 = 51.6 seconds, held in hundredths.
Exiv2::URationalValue degrees_minutes_seconds(double degrees) {
  const double whole = std::abs(degrees);
  const auto d = static_cast<uint32_t>(whole);
  const auto m = static_cast<uint32_t>((whole - d) * 60);
  const double seconds = ((whole - d) * 60 - m) * 60;
  Exiv2::URationalValue value;
  value.value_ = {{d, 1}, {m, 1}, {static_cast<uint32_t>(seconds * 100 + 0.5), 100}};
  return value;
}

// The file must already exist, as its metadata is edited in place. Exiv2 reports failure by
// throwing, which main catches.
void write_exif(const fs::path& file, int n, int orientation) {
  auto image = Exiv2::ImageFactory::open(file.string());
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  exif["Exif.Image.Make"] = "Canon";
  exif["Exif.Image.Model"] = "Canon EOS R5";
  exif["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
  char date[32];
  // Days stay within 1..28 and minutes within 0..59: n = 30 gives day 3 at 08:30.
  std::snprintf(date, sizeof date, "2023:05:%02d 08:%02d:00", 1 + n % 28, n % 60);
  exif["Exif.Photo.DateTimeOriginal"] = date;
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  exif["Exif.GPSInfo.GPSLatitude"] = degrees_minutes_seconds(30.1320 + n * 0.001);
  exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
  exif["Exif.GPSInfo.GPSLongitude"] = degrees_minutes_seconds(118.1645);
  image->writeMetadata();
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0, height = 0;
  if (argc < 4 || argc > 5 || std::sscanf(argv[3], "%dx%d", &width, &height) != 2 || width <= 0 ||
      height <= 0) {
    std::fprintf(stderr, "usage: paint_photos <folder> <count> <width>x<height> [orientation]\n");
    return 2;
  }
  if (VIPS_INIT(argv[0])) vips_error_exit(nullptr);
  const fs::path folder = argv[1];
  const int count = std::atoi(argv[2]);
  const int orientation = argc == 5 ? std::atoi(argv[4]) : 1;
  try {
    fs::create_directories(folder);
    for (int n = 1; n <= count; ++n) {
      const fs::path file =
          folder / ("painted_" + std::string(argv[3]) + "_" + std::to_string(n) + ".jpg");
      // Saving runs the pipeline and finishes the file, which write_exif then reopens.
      paint(width, height, n).jpegsave(file.c_str(), VImage::option()->set("Q", 92));
      write_exif(file, n, orientation);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "paint_photos: %s\n", e.what());
    return 1;
  }
  return 0;
}
