// Draws a handful of sample photos for the demo: simple scenes painted with
// libvips, each with an EXIF shooting date, camera and position written by
// exiv2, in folders named after several categories.
//
//   make_sample_photos <output folder>
#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using vips::VImage;

namespace {

// Turns a fixed table of scene descriptions into JPEG files under the folder given on the command
// line. For each entry main makes the folder, has paint build the picture and saves it, then has
// write_exif reopen that file and add the metadata, so the save must come first. libvips has to be
// started before the first picture is built. A failure ends the run at that entry and leaves the
// files already written in place.
struct Sample {
  const char* folder;
  const char* name;
  const char* date;  // EXIF form
  const char* make;
  const char* model;
  double lat, lon;                  // 0, 0: no position
  std::vector<double> top, bottom;  // sky and ground colours
  std::vector<double> accent;
};

// Entries are positional, so a new field in Sample must be added here in the same order. The set
// includes a southern latitude and one entry with neither date nor position, which exercise the
// branches of write_exif.
const std::vector<Sample> SAMPLES = {
    {"风景/黄山",
     "IMG_0001.jpg",
     "2023:05:12 08:30:00",
     "Canon",
     "Canon EOS R5",
     30.1320,
     118.1645,
     {90, 160, 230},
     {40, 110, 50},
     {250, 220, 120}},
    {"风景/黄山",
     "IMG_0002.jpg",
     "2023:05:13 17:45:10",
     "Canon",
     "Canon EOS R5",
     30.1311,
     118.1702,
     {240, 150, 90},
     {60, 80, 60},
     {255, 240, 200}},
    {"城市建筑",
     "DSC_1024.jpg",
     "2022:11:02 14:05:00",
     "NIKON CORPORATION",
     "NIKON D850",
     31.2397,
     121.4998,
     {170, 200, 230},
     {120, 120, 130},
     {80, 90, 110}},
    {"夜景",
     "night_bund.jpg",
     "2024:01:20 21:10:00",
     "SONY",
     "ILCE-7M3",
     31.2400,
     121.4900,
     {10, 12, 40},
     {20, 20, 30},
     {255, 210, 90}},
    {"花卉植物",
     "P1000123.jpg",
     "2024:04:05 10:00:00",
     "Panasonic",
     "DMC-GX85",
     -33.8695,
     151.2094,
     {120, 180, 90},
     {40, 90, 30},
     {230, 60, 120}},
    {"人像/家人",
     "20230601_101500.jpg",
     "",
     "Apple",
     "iPhone 12",
     0,
     0,
     {200, 190, 180},
     {150, 120, 100},
     {230, 190, 160}},
    {"街头纪实",
     "street_001.jpg",
     "2021:09:18 16:20:00",
     "FUJIFILM",
     "X100V",
     22.2819,
     114.1582,
     {180, 180, 170},
     {90, 85, 80},
     {200, 60, 50}},
};

VImage paint(const Sample& s) {
  const int width = 1600, height = 1200;
  // A vertical blend from sky to ground, a disc in the accent colour, and a
  // little grain so the JPEG looks (and weighs) like a photo.
  VImage y = VImage::xyz(width, height)[1] / double(height);
  // Adding a three-element vector to a three-band black image gives a flat colour, one constant
  // per band.
  VImage sky = VImage::black(width, height, VImage::option()->set("bands", 3)) + s.top;
  VImage ground = VImage::black(width, height, VImage::option()->set("bands", 3)) + s.bottom;
  VImage scene = sky * (1 - y) + ground * y;
  VImage disc = VImage::black(width, height);
  // The centre is at (1066, 400) and the radius is 200, in pixels. Painting 255 and dividing by
  // 255 below gives a mask of 1 inside the disc and 0 outside.
  disc.draw_circle({255}, width * 2 / 3, height / 3, height / 6,
                   VImage::option()->set("fill", true));
  VImage mask = disc / 255.0;
  scene = scene * (1 - mask) +
          (VImage::black(width, height, VImage::option()->set("bands", 3)) + s.accent) * mask;
  // The noise has a single band, so each pixel's three channels shift by the same amount and the
  // grain changes brightness, not hue.
  scene =
      scene + VImage::gaussnoise(width, height, VImage::option()->set("sigma", 6)->set("mean", 0));
  // The arithmetic above yields floating-point pixels; the cast clips what the noise pushed
  // outside 0 to 255. The copy only retags the image as sRGB.
  return scene.cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The folder names are UTF-8 on every system, which fs::path takes as
// char8_t.
fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

Exiv2::URationalValue dms(double degrees) {
  Exiv2::URationalValue value;
  const double whole = std::abs(degrees);
  const int d = static_cast<int>(whole);
  const int m = static_cast<int>((whole - d) * 60);
  const double seconds = ((whole - d) * 60 - m) * 60;
  value.value_.push_back({static_cast<uint32_t>(d), 1});
  value.value_.push_back({static_cast<uint32_t>(m), 1});
  value.value_.push_back({static_cast<uint32_t>(seconds * 100 + 0.5), 100});
  return value;
}

void write_exif(const fs::path& file, const Sample& s) {
  auto image = Exiv2::ImageFactory::open(file.string(), false);
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  exif["Exif.Image.Make"] = s.make;
  exif["Exif.Image.Model"] = s.model;
  if (*s.date) exif["Exif.Photo.DateTimeOriginal"] = s.date;
  // Only both coordinates at zero mean no position; a place on the equator or the prime meridian
  // alone still gets its tags.
  if (s.lat != 0 || s.lon != 0) {
    exif["Exif.GPSInfo.GPSLatitudeRef"] = s.lat < 0 ? "S" : "N";
    exif["Exif.GPSInfo.GPSLatitude"] = dms(s.lat);
    exif["Exif.GPSInfo.GPSLongitudeRef"] = s.lon < 0 ? "W" : "E";
    exif["Exif.GPSInfo.GPSLongitude"] = dms(s.lon);
  }
  // The edits above change only the in-memory metadata until this call writes them to the file.
  image->writeMetadata();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample_photos <output folder>\n");
    return 2;
  }
  if (VIPS_INIT(argv[0])) vips_error_exit(nullptr);
  const fs::path out = argv[1];
  try {
    for (const auto& sample : SAMPLES) {
      const fs::path folder = out / utf8_path(sample.folder);
      fs::create_directories(folder);
      const fs::path file = folder / sample.name;
      paint(sample).jpegsave(file.c_str(), VImage::option()->set("Q", 90));
      write_exif(file, sample);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample_photos: %s\n", e.what());
    return 1;
  }
  std::printf("%zu sample photos in %s\n", SAMPLES.size(), out.c_str());
  return 0;
}
