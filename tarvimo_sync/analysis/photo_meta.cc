#include "tarvimo_sync/analysis/photo_meta.h"

#include <libheif/heif.h>
#include <array>
#include <chrono>
#include <ctime>
#include <exiv2/webpimage.hpp>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tarvimo_sync/analysis/exiv2_compat.h"
#include "tarvimo_sync/analysis/image_component.h"
#include "tarvimo_sync/analysis/meta_rules.h"
#include "tarvimo_sync/analysis/photo_loader.h"
#include "tarvimo_sync/analysis/raw_photo.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/platform/system.h"
#include "tarvimo_sync/text.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;

struct SolarMonth {
  int first_day;
  const char* first_term;
  int second_day;
  const char* second_term;
};

// Fixed days, the same every year: the archive files photos by these, not
// by the astronomical moment.
constexpr std::array<SolarMonth, 12> SOLAR_TERMS = {{
    {6, "小寒", 20, "大寒"},
    {4, "立春", 19, "雨水"},
    {6, "惊蛰", 21, "春分"},
    {5, "清明", 20, "谷雨"},
    {6, "立夏", 21, "小满"},
    {6, "芒种", 21, "夏至"},
    {7, "小暑", 23, "大暑"},
    {8, "立秋", 23, "处暑"},
    {8, "白露", 23, "秋分"},
    {8, "寒露", 23, "霜降"},
    {7, "立冬", 22, "小雪"},
    {7, "大雪", 22, "冬至"},
}};

// EXIF tag numbers and the exiv2 groups of their directories.
constexpr uint16_t TAG_DATE_TIME_ORIGINAL = 0x9003;
constexpr uint16_t TAG_DATE_TIME_DIGITIZED = 0x9004;
constexpr uint16_t TAG_DATE_TIME = 0x0132;
constexpr uint16_t TAG_MAKE = 0x010F;
constexpr uint16_t TAG_MODEL = 0x0110;
constexpr uint16_t GPS_LATITUDE_REF = 1;
constexpr uint16_t GPS_LATITUDE = 2;
constexpr uint16_t GPS_LONGITUDE_REF = 3;
constexpr uint16_t GPS_LONGITUDE = 4;
constexpr const char* MAIN_DIRECTORY = "Image";
constexpr const char* EXIF_DIRECTORY = "Photo";
constexpr const char* GPS_DIRECTORY = "GPSInfo";

void set_date(PhotoMeta& meta, const CalendarDate& date) {
  meta.year = date.year;
  meta.month = date.month;
  meta.day = date.day;
  meta.taken_date = date_text(date);
}

const Exiv2::Value* find_in(const Exiv2::ExifData& exif, uint16_t tag, const char* group) {
  const auto found = exif.findKey(Exiv2::ExifKey(tag, group));
  if (found == exif.end()) return nullptr;
  return &found->value();
}

// The main and Exif directories seen as one map keyed by tag number: where
// both hold a number, the Exif sub-directory's entry wins.
const Exiv2::Value* find_tag(const Exiv2::ExifData& exif, uint16_t tag) {
  if (const auto* value = find_in(exif, tag, EXIF_DIRECTORY)) return value;
  return find_in(exif, tag, MAIN_DIRECTORY);
}

bool is_text(const Exiv2::Value& value) { return value.typeId() == Exiv2::asciiString; }

// EXIF text ends at its first NUL. Bytes that are not UTF-8 (some cameras
// write Latin-1 or Shift-JIS) become U+FFFD, so that the record stays valid
// JSON text.
std::string text_of(const Exiv2::Value& value) {
  std::string text = value.toString();
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return replace_invalid_utf8(text);
}

bool is_present(const Exiv2::Value* value) {
  if (value == nullptr || value->count() == 0) return false;
  return !is_text(*value) || !text_of(*value).empty();
}

void read_date(const Exiv2::ExifData& exif, PhotoMeta& meta) {
  for (const uint16_t tag : {TAG_DATE_TIME_ORIGINAL, TAG_DATE_TIME_DIGITIZED, TAG_DATE_TIME}) {
    const Exiv2::Value* value = find_tag(exif, tag);
    if (!is_present(value)) continue;
    // The first present tag decides: a blank or malformed date does not fall
    // through to the next tag.
    if (!is_text(*value)) return;
    if (const auto date = date_from_exif_text(text_of(*value))) set_date(meta, *date);
    return;
  }
}

std::string text_or_empty(const Exiv2::Value* value) {
  if (value == nullptr || !is_text(*value)) return "";
  return text_of(*value);
}

void read_camera(const Exiv2::ExifData& exif, PhotoMeta& meta) {
  meta.camera = camera_text(text_or_empty(find_tag(exif, TAG_MAKE)),
                            text_or_empty(find_tag(exif, TAG_MODEL)));
}

ExifComponent component_of(const Exiv2::Value& value, exiv2::Count n) {
  switch (value.typeId()) {
    case Exiv2::unsignedRational: {
      const auto rational = dynamic_cast<const Exiv2::URationalValue&>(value).value_.at(n);
      return std::pair<int64_t, int64_t>(rational.first, rational.second);
    }
    case Exiv2::signedRational: {
      const auto rational = dynamic_cast<const Exiv2::RationalValue&>(value).value_.at(n);
      return std::pair<int64_t, int64_t>(rational.first, rational.second);
    }
    case Exiv2::tiffFloat:
      return static_cast<double>(dynamic_cast<const Exiv2::FloatValue&>(value).value_.at(n));
    case Exiv2::tiffDouble:
      return dynamic_cast<const Exiv2::DoubleValue&>(value).value_.at(n);
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
      return static_cast<double>(exiv2::integer_at(value, n));
    default:
      return std::monostate();
  }
}

std::optional<std::vector<ExifComponent>> components_of(const Exiv2::Value* value) {
  // Text and opaque bytes hold no numbers: such a value counts as absent.
  if (value == nullptr || is_text(*value) || value->typeId() == Exiv2::undefined) {
    return std::nullopt;
  }
  std::vector<ExifComponent> components;
  for (exiv2::Count n = 0; n < value->count() && n < 3; ++n) {
    components.push_back(component_of(*value, n));
  }
  return components;
}

bool has_gps_directory(const Exiv2::ExifData& exif) {
  for (const auto& datum : exif) {
    if (datum.groupName() == GPS_DIRECTORY) return true;
  }
  return false;
}

void read_position(const Exiv2::ExifData& exif, PhotoMeta& meta) {
  if (!has_gps_directory(exif)) return;
  const double lat = _dms(components_of(find_in(exif, GPS_LATITUDE, GPS_DIRECTORY)),
                          text_or_empty(find_in(exif, GPS_LATITUDE_REF, GPS_DIRECTORY)));
  const double lon = _dms(components_of(find_in(exif, GPS_LONGITUDE, GPS_DIRECTORY)),
                          text_or_empty(find_in(exif, GPS_LONGITUDE_REF, GPS_DIRECTORY)));
  // Written as negated tests so that a NaN fails them.
  if (!(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180)) return;
  meta.gps_lat = lat;
  meta.gps_lon = lon;
}

// The stored size from the file's header alone: libvips opens lazily and
// decodes no pixels until asked. Used for the formats whose size exiv2 does
// not report.
void read_size_with_vips(const fs::path& path, PhotoMeta& meta) {
  try {
    const vips::VImage image = open_photo(path);
    meta.width = image.width();
    meta.height = image.height();
  } catch (const std::exception&) {
    // The size stays 0; the EXIF may still be readable.
  }
}

// exiv2's reader of a RAW layout it knows; none for CR3 (exiv2 would walk
// its boxes with the video readers) and X3F.
exiv2::ImagePtr raw_exif_reader(RawLayout layout, exiv2::IoPtr io) {
  switch (layout) {
    case RawLayout::TIFF:
      return exiv2::make_reader<Exiv2::TiffImage>(std::move(io), false);
    case RawLayout::ORF:
      return exiv2::make_reader<Exiv2::OrfImage>(std::move(io), false);
    case RawLayout::RW2:
      return exiv2::make_reader<Exiv2::Rw2Image>(std::move(io));
    case RawLayout::RAF:
      return exiv2::make_reader<Exiv2::RafImage>(std::move(io), false);
    case RawLayout::OTHER:
      break;
  }
  return exiv2::ImagePtr();
}

// exiv2's reader of the photo format the content showed. The factory is
// never asked to guess: for damaged input it picks exiv2's video readers
// (a HEIF with a broken "ftyp" box passes for QuickTime, an ASF header for
// Windows Media), which then loop or allocate without end. exiv2's photo
// readers stay within the file, so their time grows with its size.
exiv2::ImagePtr exif_reader(const PhotoHeader& header, exiv2::IoPtr io) {
  switch (header.format) {
    case PhotoFormat::JPEG:
      return exiv2::make_reader<Exiv2::JpegImage>(std::move(io), false);
    case PhotoFormat::PNG:
      return exiv2::make_reader<Exiv2::PngImage>(std::move(io), false);
    case PhotoFormat::WEBP:
      return exiv2::make_reader<Exiv2::WebPImage>(std::move(io));
    case PhotoFormat::TIFF:
      return exiv2::make_reader<Exiv2::TiffImage>(std::move(io), false);
    case PhotoFormat::BMP:
      return exiv2::make_reader<Exiv2::BmpImage>(std::move(io));
    case PhotoFormat::RAW:
      return raw_exif_reader(header.raw_layout, std::move(io));
    case PhotoFormat::HEIF:
    case PhotoFormat::JXL:
      break;  // read through libvips and exiv2's Exif parser alone
  }
  return exiv2::ImagePtr();
}

void read_exif(const Exiv2::ExifData& exif, PhotoMeta& meta) {
  if (exif.empty()) return;
  read_date(exif, meta);
  read_camera(exif, meta);
  read_position(exif, meta);
}

// The stored size of a HEIF's primary image as its "ispe" property gives
// it: the coded size, before the container's rotation, which libvips has
// already applied to what it reports.
bool read_heif_size(const fs::path& path, PhotoMeta& meta) {
  heif_context* context = heif_context_alloc();
  heif_image_handle* primary = nullptr;
  // libheif takes the name as UTF-8 (on Windows it opens the wide name).
  const std::string name = path_to_utf8(path);
  bool found = heif_context_read_from_file(context, name.c_str(), nullptr).code == heif_error_Ok &&
               heif_context_get_primary_image_handle(context, &primary).code == heif_error_Ok;
  if (found) {
    meta.width = heif_image_handle_get_ispe_width(primary);
    meta.height = heif_image_handle_get_ispe_height(primary);
    found = meta.width > 0 && meta.height > 0;
    heif_image_handle_release(primary);
  }
  heif_context_free(context);
  return found;
}

// An Exif block parsed by exiv2's Exif parser alone: exiv2 never walks the
// HEIF or JPEG XL boxes itself. The block may start with "Exif\0\0".
Exiv2::ExifData parse_exif_block(std::string_view block) {
  constexpr std::string_view EXIF_HEADER{"Exif\0\0", 6};
  if (block.substr(0, EXIF_HEADER.size()) == EXIF_HEADER) block.remove_prefix(EXIF_HEADER.size());
  Exiv2::ExifData exif;
  Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(block.data()),
                            static_cast<uint32_t>(block.size()));
  return exif;
}

// The Exif block that libvips lifts out of the container; libvips 8.14's
// JPEG XL loader hands none over, so a JPEG XL's own Exif box is read here.
Exiv2::ExifData exif_block_of(const fs::path& path, PhotoFormat format, const vips::VImage& image) {
  if (image.get_typeof(VIPS_META_EXIF_NAME) != 0) {
    size_t length = 0;
    const void* data = image.get_blob(VIPS_META_EXIF_NAME, &length);
    return parse_exif_block(std::string_view(static_cast<const char*>(data), length));
  }
  if (format != PhotoFormat::JXL) return Exiv2::ExifData();
  std::ifstream in(path, std::ios::binary);
  const std::optional<std::string> block = read_jxl_exif(in);
  return block ? parse_exif_block(*block) : Exiv2::ExifData();
}

void read_modern_meta(const fs::path& path, PhotoFormat format, PhotoMeta& meta) {
  const vips::VImage image = open_photo(path, PhotoFormats::ALL);
  if (format != PhotoFormat::HEIF || !read_heif_size(path, meta)) {
    meta.width = image.width();
    meta.height = image.height();
  }
  read_exif(exif_block_of(path, format, image), meta);
}

// What exiv2 read from a photo: no EXIF and a size of 0 when it has no
// reader for the format or the file is damaged.
struct Exiv2Reading {
  Exiv2::ExifData exif;
  long long width = 0;
  long long height = 0;
};

Exiv2Reading read_exiv2_from(exiv2::IoPtr io, const PhotoHeader& header) {
  Exiv2Reading reading;
  try {
    const exiv2::ImagePtr image = exif_reader(header, std::move(io));
    if (image.get() == nullptr) return reading;
    image->readMetadata();
    reading.exif = image->exifData();
    reading.width = image->pixelWidth();
    reading.height = image->pixelHeight();
  } catch (const exiv2::Error&) {
    return Exiv2Reading();
  }
  return reading;
}

// exiv2 reads the photo through a FileIo of our own (the factory's path
// overload would take a name such as "http://..." for an address and fetch
// it), which reads the segments before a JPEG's scan and no more. FileIo
// opens a narrow name, which on Windows is in the ANSI code page: a photo
// whose name it cannot hold is read from a read-only map of the file
// instead, which Windows never lets another program cut short. (A map is
// not used everywhere because on Linux a file truncated during the read
// would end the process with SIGBUS.)
Exiv2Reading read_exiv2(const fs::path& path, const PhotoHeader& header) {
  if (const std::optional<std::string> name = platform::narrow_file_name(path)) {
    return read_exiv2_from(exiv2::make_io<Exiv2::FileIo>(*name), header);
  }
  platform::File file;
  platform::FileStatus status;
  // exiv2 0.27 counts sizes in long, 32 bits on Windows: a larger photo
  // has its size from libvips and no EXIF there.
  if (file.open_for_reading(path) || file.status(status) || !status.regular || status.size == 0 ||
      status.size > static_cast<uint64_t>(std::numeric_limits<exiv2::Count>::max())) {
    return {};
  }
  platform::MemoryMap map;
  if (map.map(file, static_cast<size_t>(status.size))) return {};
  file.close();
  // MemIo reads the mapped bytes in place; it would copy them only on a
  // write, which never comes. Nothing of it outlives the map.
  return read_exiv2_from(
      exiv2::make_io<Exiv2::MemIo>(reinterpret_cast<const Exiv2::byte*>(map.data()),
                                   static_cast<exiv2::Count>(map.size())),
      header);
}

// A RAW's size is LibRaw's developed size (exiv2 would tell a preview's or
// the sensor's); its date, camera and position come from the EXIF exiv2
// read where it read one, else from LibRaw's capture data.
void read_raw_meta(const fs::path& path, const Exiv2::ExifData& exif, PhotoMeta& meta) {
  const std::optional<RawCapture> capture = read_raw_capture(path);
  if (capture) {
    meta.width = capture->width;
    meta.height = capture->height;
  }
  if (!exif.empty()) {
    read_exif(exif, meta);
    return;
  }
  if (!capture) return;
  meta.camera = camera_text(capture->make, capture->model);
  if (capture->taken) {
    if (const std::optional<std::tm> local = platform::local_time(*capture->taken)) {
      set_date(meta, {local->tm_year + 1900, local->tm_mon + 1, local->tm_mday});
    }
  }
  if (capture->latitude && capture->longitude && *capture->latitude >= -90 &&
      *capture->latitude <= 90 && *capture->longitude >= -180 && *capture->longitude <= 180) {
    meta.gps_lat = *capture->latitude;
    meta.gps_lon = *capture->longitude;
  }
}

// Steps that read the file itself. Each writes its fields as it goes, so an
// exception part-way keeps what was read before it. A file whose content is
// no photo throws from read_photo_header and keeps every default.
void read_file_meta(const fs::path& path, PhotoFormats formats, PhotoMeta& meta) {
  const PhotoHeader header = read_photo_header(path, formats);
  const PhotoFormat format = header.format;
  if (format == PhotoFormat::HEIF || format == PhotoFormat::JXL) {
    read_modern_meta(path, format, meta);
    return;
  }
  const Exiv2Reading reading = read_exiv2(path, header);
  if (format == PhotoFormat::RAW) {
    read_raw_meta(path, reading.exif, meta);
    return;
  }
  if (reading.width > 0 && reading.height > 0) {
    meta.width = reading.width;
    meta.height = reading.height;
  } else {
    read_size_with_vips(path, meta);
  }
  read_exif(reading.exif, meta);
}

std::optional<CalendarDate> date_from_modification_time(const fs::path& path) {
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  const auto seconds =
      std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
  const std::optional<std::tm> local = platform::local_time(seconds);
  if (!local) return std::nullopt;
  return CalendarDate{local->tm_year + 1900, local->tm_mon + 1, local->tm_mday};
}

}  // namespace

PhotoMeta read_meta(const fs::path& path, PhotoFormats formats) {
  PhotoMeta meta;
  try {
    init_image_libraries();
    read_file_meta(path, formats, meta);
  } catch (...) {
    // read_meta never fails: whatever was not read keeps its default.
  }
  if (!meta.taken_date.empty()) return meta;
  try {
    if (const auto date = date_from_file_name(base_name(path))) {
      set_date(meta, *date);
    } else if (const auto date = date_from_modification_time(path)) {
      set_date(meta, *date);
    }
  } catch (...) {
    // Likewise: a date that cannot be had from the name or the time stays empty.
  }
  return meta;
}

std::string solar_term_of(int month, int day) {
  if (month < 0 || month > 12) {
    throw std::invalid_argument("solar_term_of: month " + std::to_string(month) + " is not 0..12");
  }
  if (month == 0 || day == 0) return "";
  const SolarMonth& row = SOLAR_TERMS[month - 1];
  if (day >= row.second_day) return row.second_term;
  if (day >= row.first_day) return row.first_term;
  return SOLAR_TERMS[(month + 10) % 12].second_term;
}

}  // namespace tarvimo
