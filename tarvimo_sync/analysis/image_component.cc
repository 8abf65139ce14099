#include "tarvimo_sync/analysis/image_component.h"

#include <vips/vips8>

#include <exiv2/exiv2.hpp>
#include <mutex>
#include <string>

#include "tarvimo_sync/errors.h"

namespace tarvimo {
namespace {

constexpr const char* MISSING_COMPONENT = "缺少图片处理组件，请运行：";
// The command that installs the image libraries in a source checkout.
constexpr const char* INSTALL_COMMAND = "scripts/setup";

std::mutex xmp_namespace_lock;

void lock_xmp_namespaces(void*, bool lock) {
  if (lock) {
    xmp_namespace_lock.lock();
  } else {
    xmp_namespace_lock.unlock();
  }
}

void drop_vips_warning(const char*, GLogLevelFlags, const char*, void*) {}

// A JPEG made and read back in memory: proves that the JPEG loader and saver
// are present, not only libvips itself.
bool jpeg_round_trip_works() {
  try {
    const vips::VImage black = vips::VImage::black(8, 8, vips::VImage::option()->set("bands", 3));
    VipsBlob* jpeg = black.jpegsave_buffer();
    const vips::VImage back = vips::VImage::jpegload_buffer(jpeg);
    const bool ok = back.width() == 8 && back.height() == 8 && back.avg() < 1.0;
    vips_area_unref(VIPS_AREA(jpeg));
    return ok;
  } catch (const vips::VError&) {
    return false;
  }
}

bool start_image_libraries() {
  if (VIPS_INIT("tarvimo_sync") != 0) return false;
  // The upload threads are the parallelism; libvips's own worker threads
  // would only compete with them.
  vips_concurrency_set(1);
  // Each photo is made once: a cache of operations would only grow.
  vips_cache_set_max(0);
  // A damaged photo's fate is told by make_thumb's error; libvips's warnings
  // would reach the console beside the log.
  g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, drop_vips_warning, nullptr);
  // exiv2 sets up its XMP toolkit lazily and without a lock: do it here,
  // before any upload thread reads metadata.
  if (!Exiv2::XmpParser::initialize(lock_xmp_namespaces, nullptr)) return false;
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  return jpeg_round_trip_works();
}

}  // namespace

void init_image_libraries() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = start_image_libraries(); });
  if (!ready) {
    throw Error(std::string(MISSING_COMPONENT) + INSTALL_COMMAND, "ImageComponentMissing");
  }
}

}  // namespace tarvimo
