#include "tarvimo_sync/scanner.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "tarvimo_sync/log.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/stop_token.h"
#include "tarvimo_sync/text.h"

namespace tarvimo {
namespace fs = std::filesystem;
namespace {

constexpr const char* ROOT_MISSING = "  [跳过] 目录不存在：";

bool is_skipped_folder(const std::string& name) {
  if (name.starts_with(".")) return true;
  const std::string lower = to_lower(name);
  return std::any_of(SKIP_DIRS.begin(), SKIP_DIRS.end(),
                     [&](const char* skipped) { return lower == skipped; });
}

// The root made absolute against the working folder and normalised, without
// a trailing separator, as the log line and every produced path show it.
// An empty root names the working folder.
fs::path absolute_root(const std::string& root) {
  std::error_code ec;
  fs::path path = root.empty() ? fs::current_path(ec) : fs::absolute(path_from_utf8(root), ec);
  if (ec) return path_from_utf8(root);
  path = path.lexically_normal();
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

struct Listing {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;  // to descend into, in listing order
};

// Lists `folder` as the file system orders it. A folder that cannot be
// listed, also partway through, yields nothing: the walk passes it over.
bool list_folder(const fs::path& folder, Listing& listing) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) {
      listing.files.push_back(entry.path());
      continue;
    }
    // A link to a folder below a root is never followed, which also keeps
    // link loops harmless.
    if (entry.is_symlink(type_ec) || type_ec) continue;
    if (is_skipped_folder(base_name(entry.path()))) continue;
    listing.folders.push_back(entry.path());
  }
  return !ec;
}

// The extension in lower case, dot included, from the last dot when some
// character other than a dot stands before it; "" when there is none.
std::string extension_of(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || file_name.find_first_not_of('.') >= dot) return "";
  return to_lower(std::string_view(file_name).substr(dot));
}

template <size_t N>
bool is_one_of(const std::string& extension, const std::array<const char*, N>& extensions) {
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const char* listed) { return extension == listed; });
}

// The base name without its extension, in lower case.
std::string lower_stem(const fs::path& photo) {
  const std::string name = base_name(photo);
  return to_lower(std::string_view(name).substr(0, name.rfind('.')));
}

// Leaves out of one folder's photos every RAW that has a picture of the
// same name beside it: the camera wrote both for one shot.
void drop_paired_raw(std::vector<fs::path>& photos, ScanTally* tally) {
  std::unordered_set<std::string> pictures;
  for (const fs::path& photo : photos) {
    if (is_one_of(extension_of(base_name(photo)), RAW_PARTNER_EXTS)) {
      pictures.insert(lower_stem(photo));
    }
  }
  if (pictures.empty()) return;
  std::erase_if(photos, [&](const fs::path& photo) {
    const bool paired =
        is_one_of(extension_of(base_name(photo)), RAW_EXTS) && pictures.contains(lower_stem(photo));
    if (paired && tally != nullptr) ++tally->paired_raw;
    return paired;
  });
}

// The photos among one folder's files, in listing order.
std::vector<fs::path> photos_among(const std::vector<fs::path>& files, uintmax_t min_size,
                                   PhotoFormats formats, const StopToken* stop, ScanTally* tally) {
  std::vector<fs::path> photos;
  std::vector<fs::path> left_out;  // files that "all" would have taken, counted for the user
  for (const fs::path& file : files) {
    if (stop != nullptr) stop->throw_if_requested();
    const std::string name = base_name(file);
    const bool photo = has_photo_extension(name, formats);
    const bool other = !photo && tally != nullptr && has_photo_extension(name, PhotoFormats::ALL);
    if (!photo && !other) continue;
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec || size < min_size) continue;
    (photo ? photos : left_out).push_back(file);
  }
  if (formats == PhotoFormats::ALL) drop_paired_raw(photos, tally);
  if (!left_out.empty()) {
    // A RAW beside its JPEG would be paired away under "all" too: telling
    // the user it was left out would promise a photo that never comes.
    std::vector<fs::path> all_would_take = photos;
    all_would_take.insert(all_would_take.end(), left_out.begin(), left_out.end());
    drop_paired_raw(all_would_take, nullptr);
    tally->left_out += static_cast<long>(all_would_take.size() - photos.size());
  }
  return photos;
}

void walk(const fs::path& root, const std::function<void(const fs::path&)>& emit,
          uintmax_t min_size, PhotoFormats formats, const StopToken* stop, ScanTally* tally) {
  // An explicit stack instead of recursion: a deep tree cannot exhaust the
  // call stack, and popping in reverse keeps depth-first listing order.
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    Listing listing;
    if (stop != nullptr) stop->throw_if_requested();
    if (!list_folder(folder, listing)) continue;
    for (const fs::path& photo : photos_among(listing.files, min_size, formats, stop, tally)) {
      emit(photo);
    }
    pending.insert(pending.end(), std::make_move_iterator(listing.folders.rbegin()),
                   std::make_move_iterator(listing.folders.rend()));
  }
}

}  // namespace

bool has_photo_extension(const std::string& file_name, PhotoFormats formats) {
  const std::string extension = extension_of(file_name);
  if (extension.empty()) return false;
  if (is_one_of(extension, IMG_EXTS)) return true;
  return formats == PhotoFormats::ALL &&
         (is_one_of(extension, ALL_FORMATS_EXTS) || is_one_of(extension, RAW_EXTS));
}

void iter_photos(const std::vector<std::string>& roots,
                 const std::function<void(const fs::path&)>& emit, uintmax_t min_size,
                 PhotoFormats formats, const StopToken* stop, ScanTally* tally) {
  for (const std::string& root : roots) {
    if (stop != nullptr) stop->throw_if_requested();
    const fs::path path = absolute_root(root);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status)) {
      walk(path, emit, min_size, formats, stop, tally);
    } else if (fs::is_regular_file(status)) {
      // A root that names a file was picked on purpose (the window's picker
      // offers only photo extensions), so neither the extension nor the
      // size test applies to it.
      emit(path);
    } else {
      log(ROOT_MISSING + path_to_utf8(path));
    }
  }
}

}  // namespace tarvimo
