// The image libraries (libvips for pixels, exiv2 for EXIF): initialised once
// per process, before any upload thread starts.
#pragma once

namespace tarvimo {

// Initialises libvips and exiv2 once per process and checks that JPEG can be
// loaded. Throws tarvimo::Error("缺少图片处理组件，请运行：" + install command)
// when it cannot. Safe to call again and from any thread.
void init_image_libraries();

}  // namespace tarvimo
