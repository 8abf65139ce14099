// The folder list's rules for paths: the platform's normal form, which
// files count as photos (the photo picker's filter and drops alike), and
// entries that lie inside one another. Stateless; any thread.
#pragma once

#include <QString>

namespace tarvimo::gui {

// The platform's normal form: native separators, "." and ".." folded, no
// trailing separator except at a root.
QString normalised_path(const QString& path);

// The photo picker's filter: "图片 (*.jpg *.jpeg ...)", one pattern per
// photo extension of the scanner (with the wider formats when `all_formats`).
QString photo_filter(bool all_formats = false);

// Whether the scanner would take a file of this name for a photo by its
// extension (with the wider formats when `all_formats`).
bool is_photo_name(const QString& path, bool all_formats = false);

// Whether `inner` lies strictly inside the folder `outer`, compared by whole
// path components (both in normal form). Letter case counts except on
// Windows, where the file system ignores it.
bool lies_inside(const QString& inner, const QString& outer);

}  // namespace tarvimo::gui
