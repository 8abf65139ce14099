#include "tarvimo_sync/analysis/photo_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/paths.h"

namespace tarvimo {
namespace {

// The PNG signature and the whole IHDR chunk up to its interlace byte.
constexpr size_t HEAD_BYTES = 29;

[[noreturn]] void fail_to_open(const std::filesystem::path& path, int error) {
  const std::string name = path_to_utf8(path);
  if (error == EACCES || error == EPERM)
    throw Error("没有权限读取文件: " + name, "PermissionError");
  if (error == ENOENT || error == ENOTDIR)
    throw Error("无法打开文件: " + name, "FileNotFoundError");
  throw Error("无法打开文件: " + name, "OSError");
}

// The first bytes of a regular file. O_NONBLOCK: a pipe named like a photo
// would otherwise block the open until a writer comes, for ever.
std::string read_head(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail_to_open(path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw Error("无法打开文件: " + path_to_utf8(path), "FileNotFoundError");
  }
  std::string head(HEAD_BYTES, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

}  // namespace

PhotoHeader read_photo_header(const std::filesystem::path& path) {
  const std::string head = read_head(path);
  const auto format = photo_format_of(head);
  if (!format) throw Error("无法识别的图片文件: " + path_to_utf8(path), "UnidentifiedImageError");
  // Without ImageMagick in libvips there is no BMP loader at all.
  if (*format == PhotoFormat::BMP && vips_type_find("VipsOperation", "magickload") == 0) {
    throw Error("无法识别的图片文件: " + path_to_utf8(path), "UnidentifiedImageError");
  }
  PhotoHeader header;
  header.format = *format;
  if (*format == PhotoFormat::PNG) header.png = png_header_of(head);
  if (*format == PhotoFormat::JPEG) {
    std::ifstream in(path, std::ios::binary);
    header.jpeg = read_jpeg_frame(in);
  }
  return header;
}

const char* vips_loader(PhotoFormat format) {
  // libvips's own decoders of the photo formats, which it counts as safe
  // for untrusted input; BMP it reads only through ImageMagick, which is
  // given BMP content alone.
  switch (format) {
    case PhotoFormat::JPEG:
      return "jpegload";
    case PhotoFormat::PNG:
      return "pngload";
    case PhotoFormat::WEBP:
      return "webpload";
    case PhotoFormat::TIFF:
      return "tiffload";
    case PhotoFormat::BMP:
      return "magickload";
  }
  return "jpegload";
}

vips::VImage open_photo(const std::filesystem::path& path, const std::string& loader,
                        vips::VOption* options) {
  vips::VImage image;
  if (options == nullptr) options = vips::VImage::option();
  vips::VImage::call(loader.c_str(), options->set("filename", path.c_str())->set("out", &image));
  return image;
}

}  // namespace tarvimo
