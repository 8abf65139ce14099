#include "tarvimo_sync/scanner.h"

#include <algorithm>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/exclude_patterns.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/photo_identity.h"
#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/stop_token.h"
#include "tarvimo_sync/text.h"
#include "tarvimo_sync/thread_pool.h"

namespace tarvimo {
namespace fs = std::filesystem;
namespace {

constexpr const char* ROOT_MISSING = "  [跳过] 目录不存在：";

bool is_skipped_folder(const std::string& name) {
  if (name.starts_with(".")) return true;
  const std::string lower = to_lower(name);
  auto named = [&](const char* skipped) { return lower == skipped; };
  return std::any_of(SKIP_DIRS.begin(), SKIP_DIRS.end(), named) ||
         std::any_of(NAS_SKIP_DIRS.begin(), NAS_SKIP_DIRS.end(), named);
}

// `path` below `root` with "/" between names, as the exclude patterns see it.
std::string relative_text(const fs::path& root, const fs::path& path) {
  const std::u8string text = path.lexically_relative(root).generic_u8string();
  return std::string(text.begin(), text.end());
}

bool excluded(const fs::path& root, const fs::path& path, const ExcludePatterns* exclude) {
  return exclude != nullptr && !exclude->empty() && exclude->matches(relative_text(root, path));
}

struct Listing {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;  // to descend into, in listing order
};

// Lists `folder` below `root` as the file system orders it, without what
// `exclude` matches. A folder that cannot be listed, also partway through,
// yields nothing: the walk passes it over.
bool list_folder(const fs::path& root, const fs::path& folder, const ExcludePatterns* exclude,
                 Listing& listing) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (excluded(root, entry.path(), exclude)) continue;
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
  std::string extension = file_name.substr(dot);
  // Plain ASCII lowers the same letter by letter; only other text needs
  // the full case rules, which cost far more per file.
  if (std::any_of(extension.begin(), extension.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return to_lower(extension);
  }
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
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
void drop_paired_raw(std::vector<ScannedPhoto>& photos, ScanTally* tally) {
  std::unordered_set<std::string> pictures;
  for (const ScannedPhoto& photo : photos) {
    if (is_one_of(extension_of(base_name(photo.path)), RAW_PARTNER_EXTS)) {
      pictures.insert(lower_stem(photo.path));
    }
  }
  if (pictures.empty()) return;
  std::erase_if(photos, [&](const ScannedPhoto& photo) {
    const bool paired = is_one_of(extension_of(base_name(photo.path)), RAW_EXTS) &&
                        pictures.contains(lower_stem(photo.path));
    if (paired && tally != nullptr) ++tally->paired_raw;
    return paired;
  });
}

// A photo's size and time are looked up on two threads once a folder holds
// at least this many files with a photo extension: looking files up is
// most of a scan of photos already synced, and it scales with the cores.
// Fewer are not worth the hand-over.
constexpr size_t LOOK_UPS_TO_SHARE = 64;

// What one scan shares between its folders.
struct Scan {
  Scan(uintmax_t min_size, PhotoFormats formats, const StopToken* stop, ScanTally* tally,
       const ExcludePatterns* exclude)
      : min_size(min_size), formats(formats), stop(stop), tally(tally), exclude(exclude) {}

  uintmax_t min_size;
  PhotoFormats formats;
  const StopToken* stop;
  ScanTally* tally;
  const ExcludePatterns* exclude;
  // The second thread for looking files up: made at the first folder that
  // needs it; none on one core, or when the system refuses a thread.
  std::unique_ptr<ThreadPool> helper;
  bool helper_tried = false;

  ThreadPool* helper_pool() {
    if (!helper_tried) {
      helper_tried = true;
      if (std::thread::hardware_concurrency() > 1) {
        try {
          helper = std::make_unique<ThreadPool>(1);
        } catch (const Error&) {
          // One thread does all the look-ups, as slowly as before.
        }
      }
    }
    return helper.get();
  }
};

// A file whose extension makes it a candidate, and what its look-up found.
struct Candidate {
  Candidate(fs::path* file, bool photo) : file(file), photo(photo) {}

  fs::path* file;
  bool photo;  // else a file that only "all" would take
  bool found = false;
  platform::FileStatus status;
};

void look_up(std::vector<Candidate>& candidates, size_t begin, size_t end, const StopToken* stop) {
  for (size_t i = begin; i < end; ++i) {
    if (stop != nullptr && stop->requested()) return;
    Candidate& candidate = candidates[i];
    candidate.found = !platform::status_of(*candidate.file, candidate.status);
  }
}

// Looks every candidate up, in two halves on two threads when there are
// many. Waits for the helper's half before anything can throw: it writes
// into `candidates`.
void look_up_all(std::vector<Candidate>& candidates, Scan& scan) {
  ThreadPool* helper = candidates.size() >= LOOK_UPS_TO_SHARE ? scan.helper_pool() : nullptr;
  if (helper == nullptr) {
    look_up(candidates, 0, candidates.size(), scan.stop);
  } else {
    const size_t half = candidates.size() / 2;
    std::future<void> second =
        helper->submit([&] { look_up(candidates, half, candidates.size(), scan.stop); });
    try {
      look_up(candidates, 0, half, scan.stop);
    } catch (...) {
      second.wait();  // a path given to the system may fail to allocate
      throw;
    }
    second.get();
  }
  if (scan.stop != nullptr) scan.stop->throw_if_requested();
}

// The photos among one folder's files, in listing order. Only a regular
// file (also behind a link) has a size to test; its one look-up gives the
// signature too.
std::vector<ScannedPhoto> photos_among(std::vector<fs::path>& files, Scan& scan) {
  std::vector<Candidate> candidates;
  for (fs::path& file : files) {
    if (scan.stop != nullptr) scan.stop->throw_if_requested();
    const std::string name = base_name(file);
    const bool photo = has_photo_extension(name, scan.formats);
    const bool other =
        !photo && scan.tally != nullptr && has_photo_extension(name, PhotoFormats::ALL);
    if (photo || other) candidates.emplace_back(&file, photo);
  }
  look_up_all(candidates, scan);

  std::vector<ScannedPhoto> photos;
  std::vector<ScannedPhoto> left_out;  // files that "all" would have taken, counted for the user
  for (Candidate& candidate : candidates) {
    const platform::FileStatus& status = candidate.status;
    if (!candidate.found || !status.regular || status.size < scan.min_size) continue;
    (candidate.photo ? photos : left_out)
        .push_back(
            {std::move(*candidate.file), signature_text(status.size, status.modified_seconds)});
  }
  if (scan.formats == PhotoFormats::ALL) drop_paired_raw(photos, scan.tally);
  if (!left_out.empty()) {
    // A RAW beside its JPEG would be paired away under "all" too: telling
    // the user it was left out would promise a photo that never comes.
    std::vector<ScannedPhoto> all_would_take = photos;
    all_would_take.insert(all_would_take.end(), left_out.begin(), left_out.end());
    drop_paired_raw(all_would_take, nullptr);
    scan.tally->left_out += static_cast<long>(all_would_take.size() - photos.size());
  }
  return photos;
}

void walk(const fs::path& root, const std::function<void(ScannedPhoto&&)>& emit, Scan& scan) {
  // An explicit stack instead of recursion: a deep tree cannot exhaust the
  // call stack, and popping in reverse keeps depth-first listing order.
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    Listing listing;
    if (scan.stop != nullptr) scan.stop->throw_if_requested();
    if (!list_folder(root, folder, scan.exclude, listing)) continue;
    for (ScannedPhoto& photo : photos_among(listing.files, scan)) emit(std::move(photo));
    pending.insert(pending.end(), std::make_move_iterator(listing.folders.rbegin()),
                   std::make_move_iterator(listing.folders.rend()));
  }
}

}  // namespace

fs::path scan_root(const std::string& root) {
  std::error_code ec;
  fs::path path = root.empty() ? fs::current_path(ec) : fs::absolute(path_from_utf8(root), ec);
  if (ec) return path_from_utf8(root);
  path = path.lexically_normal();
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

bool left_out_below(const fs::path& root, const fs::path& path, const ExcludePatterns* exclude) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return false;
  // Only the folders on the way count: the file itself may be named alike.
  for (auto name = relative.begin(); std::next(name) != relative.end(); ++name) {
    if (is_skipped_folder(path_to_utf8(*name))) return true;
  }
  return excluded(root, path, exclude);
}

bool enters_folder(const fs::path& root, const fs::path& folder, const ExcludePatterns* exclude) {
  if (folder == root) return true;
  return !is_skipped_folder(base_name(folder)) && !left_out_below(root, folder, exclude);
}

bool has_photo_extension(const std::string& file_name, PhotoFormats formats) {
  const std::string extension = extension_of(file_name);
  if (extension.empty()) return false;
  if (is_one_of(extension, IMG_EXTS)) return true;
  return formats == PhotoFormats::ALL &&
         (is_one_of(extension, ALL_FORMATS_EXTS) || is_one_of(extension, RAW_EXTS));
}

void iter_photos(const std::vector<std::string>& roots,
                 const std::function<void(const fs::path&)>& emit, uintmax_t min_size,
                 PhotoFormats formats, const StopToken* stop, ScanTally* tally,
                 const ExcludePatterns* exclude) {
  scan_photos(
      roots, [&](ScannedPhoto&& photo) { emit(photo.path); }, min_size, formats, stop, tally,
      exclude);
}

void scan_photos(const std::vector<std::string>& roots,
                 const std::function<void(ScannedPhoto&&)>& emit, uintmax_t min_size,
                 PhotoFormats formats, const StopToken* stop, ScanTally* tally,
                 const ExcludePatterns* exclude) {
  Scan scan(min_size, formats, stop, tally, exclude);
  for (const std::string& root : roots) {
    if (stop != nullptr) stop->throw_if_requested();
    const fs::path path = scan_root(root);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status)) {
      walk(path, emit, scan);
    } else if (fs::is_regular_file(status)) {
      // A root that names a file was picked on purpose (the window's picker
      // offers only photo extensions), so neither the extension nor the
      // size test applies to it.
      emit({path, signature(path)});
    } else {
      log(ROOT_MISSING + path_to_utf8(path));
    }
  }
}

}  // namespace tarvimo
