// The scanner: finds the photos below a run's roots, one path at a time, in
// scan order (roots in their order, each folder's files in listing order,
// depth first). Stateless; safe to call from several threads at once. A
// large folder's files are looked up on one further thread of the call's own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvimo_sync/analysis/photo_header.h"

namespace tarvimo {

class ExcludePatterns;
class StopToken;

// Smaller files are taken for cached thumbnails; a file of exactly this size
// is a photo.
inline constexpr uintmax_t MIN_PHOTO_BYTES = 20480;

// The photo extensions, in lower case, dot included.
inline constexpr std::array<const char*, 7> IMG_EXTS = {".jpg",  ".jpeg", ".png", ".bmp",
                                                        ".webp", ".tif",  ".tiff"};

// Further extensions taken when a run takes every format ("all"): HEIF
// (HEIC, AVIF) and JPEG XL, then camera RAW (RAW_EXTS).
inline constexpr std::array<const char*, 5> ALL_FORMATS_EXTS = {".heic", ".heif", ".hif", ".avif",
                                                                ".jxl"};
inline constexpr std::array<const char*, 17> RAW_EXTS = {
    ".dng", ".cr2", ".cr3", ".nef", ".nrw", ".arw", ".srf", ".sr2", ".orf",
    ".rw2", ".raf", ".pef", ".srw", ".x3f", ".3fr", ".iiq", ".rwl"};

// The developed pictures a camera writes beside its RAW: a RAW whose folder
// holds one of these under the same base name (case-insensitively) is the
// same photo, and only the picture is taken.
inline constexpr std::array<const char*, 5> RAW_PARTNER_EXTS = {".jpg", ".jpeg", ".heic", ".heif",
                                                                ".hif"};

// Folder names (in lower case) the scanner never enters below a root.
inline constexpr std::array<const char*, 9> SKIP_DIRS = {
    ".git",   ".tarvimo",    ".thumbnails",  "$recycle.bin", "system volume information",
    "thumbs", "__pycache__", "node_modules", "缩略图"};

// The folders NAS systems keep their own thumbnails, recycle bins and
// snapshots in (Synology, QNAP), in lower case: never entered either, since
// their pictures would be uploaded beside the real photos.
inline constexpr std::array<const char*, 6> NAS_SKIP_DIRS = {"@eadir",    "#recycle",  "@recycle",
                                                             "#snapshot", "@sharebin", ".@__thumb"};

// What a scan passed over that the user should hear of.
struct ScanTally {
  long paired_raw = 0;  // "all": RAW files taken as their same-named picture
  long left_out = 0;    // "standard": files that only "all" would take
};

// One photo as the scan produced it, with its signature (photo_identity.h)
// from the same look at the file that tested its size, so that the
// selection need not look it up again; nullopt when the scan could not take
// it.
struct ScannedPhoto {
  std::filesystem::path path;
  std::optional<std::string> sig;
};

// Produces photo paths one by one, in scan order, through `emit` (normalised
// absolute paths). Folders named in SKIP_DIRS or NAS_SKIP_DIRS (in any
// case) or starting with "." are never entered below a root, and what
// `exclude` matches is left out (a root itself never is). With ALL, a RAW with a picture beside it
// (RAW_PARTNER_EXTS) is not produced; `tally`, when given, counts it, and with STANDARD the files
// of the further extensions that pass the size minimum. Logs "  [跳过] 目录不存在：<absolute root>"
// through log() for a root that does not exist. Folders that cannot be listed and files whose size
// cannot be read are passed over silently; symbolic links to folders below a root are not followed.
// Paths are not de-duplicated. Looks at `stop` before each folder and file and throws Interrupted
// when it is set.
void iter_photos(const std::vector<std::string>& roots,
                 const std::function<void(const std::filesystem::path&)>& emit,
                 uintmax_t min_size = MIN_PHOTO_BYTES,
                 PhotoFormats formats = PhotoFormats::STANDARD, const StopToken* stop = nullptr,
                 ScanTally* tally = nullptr, const ExcludePatterns* exclude = nullptr);

// iter_photos, handing each photo over with its signature.
void scan_photos(const std::vector<std::string>& roots,
                 const std::function<void(ScannedPhoto&&)>& emit,
                 uintmax_t min_size = MIN_PHOTO_BYTES,
                 PhotoFormats formats = PhotoFormats::STANDARD, const StopToken* stop = nullptr,
                 ScanTally* tally = nullptr, const ExcludePatterns* exclude = nullptr);

// A root as the scan names it and the photos below it: made absolute
// against the working folder and normalised, without a trailing separator.
std::filesystem::path scan_root(const std::string& root);

// Whether a scan of the folder `root` would pass over `path` below it for
// the folders on the way or the patterns of `exclude`; the file's
// extension and size are not looked at. A path that is not below `root`
// is never left out.
bool left_out_below(const std::filesystem::path& root, const std::filesystem::path& path,
                    const ExcludePatterns* exclude);

// Whether a scan of the folder `root` enters `folder` below it (or at it).
bool enters_folder(const std::filesystem::path& root, const std::filesystem::path& folder,
                   const ExcludePatterns* exclude);

// Whether `file_name` ends in one of IMG_EXTS (or ALL_FORMATS_EXTS and
// RAW_EXTS when `formats` is ALL), compared in lower case. The
// extension runs from the last dot, and only when some character other than
// a dot stands before it, so ".jpg" alone has none.
bool has_photo_extension(const std::string& file_name,
                         PhotoFormats formats = PhotoFormats::STANDARD);

}  // namespace tarvimo
