#include "tarvimo_sync/selection.h"

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "tarvimo_sync/id_cache.h"
#include "tarvimo_sync/photo_identity.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/stop_token.h"
#include "tarvimo_sync/thread_pool.h"

namespace tarvimo {
namespace fs = std::filesystem;
namespace {

// Paths per task handed to the pool: large enough that hand-over costs
// nothing next to reading, small enough that both cores stay busy.
constexpr size_t PATHS_PER_TASK = 64;

struct Identity {
  std::string local_id;
  std::optional<std::string> sig;
  bool read = false;  // the id came from the file's bytes, which held still meanwhile
};

// The signature the scan took, or else one taken now.
std::optional<std::string> signature_of(const ScannedPhoto& photo) {
  return photo.sig ? photo.sig : signature(photo.path);
}

// The id of a photo in "content" mode, taken from `known` when its signature
// is unchanged. The signature is taken around the reading: a file that
// changed meanwhile gets the later one (as without a cache) but is not
// remembered, since its id may belong to either version.
Identity identify_content(const ScannedPhoto& photo, const IdCache* known) {
  Identity identity;
  const fs::path& path = photo.path;
  const std::optional<std::string> before = signature_of(photo);
  if (!before) return identity;  // dropped by the selection whatever its id
  if (known != nullptr) {
    if (const std::string_view* id = known->find(path, *before)) {
      return {std::string(*id), before, false};
    }
  }
  std::optional<std::string> id = content_id_of_file(path);
  identity.sig = signature(path);
  identity.read = id.has_value() && identity.sig == before;
  identity.local_id = id ? *std::move(id) : content_id(path);
  return identity;
}

void identify_range(const std::vector<ScannedPhoto>& photos, const std::string& id_mode,
                    const IdCache* known, size_t begin, size_t end,
                    std::vector<Identity>& identities, const StopToken* stop) {
  for (size_t i = begin; i < end; ++i) {
    if (stop != nullptr && stop->requested()) return;
    if (id_mode == "content") {
      identities[i] = identify_content(photos[i], known);
    } else {
      identities[i].local_id = local_id(photos[i].path, id_mode);
      identities[i].sig = signature_of(photos[i]);
    }
  }
}

}  // namespace

Selection select_scanned(const std::vector<ScannedPhoto>& photos, const ProgressItems& items,
                         const std::string& id_mode, bool force, const StopToken* stop,
                         IdCache* ids) {
  // Reading the photos' first bytes dominates; it runs on a small pool
  // of its own. Each identity lands in its path's
  // own slot, so the result keeps scan order whatever finishes first.
  std::vector<Identity> identities(photos.size());
  const IdCache* known = force ? nullptr : ids;
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  {
    ThreadPool pool(std::min(threads, (photos.size() + PATHS_PER_TASK - 1) / PATHS_PER_TASK));
    std::vector<std::future<void>> tasks;
    for (size_t begin = 0; begin < photos.size(); begin += PATHS_PER_TASK) {
      const size_t end = std::min(photos.size(), begin + PATHS_PER_TASK);
      tasks.push_back(pool.submit([&, begin, end] {
        identify_range(photos, id_mode, known, begin, end, identities, stop);
      }));
    }
    for (auto& task : tasks) task.get();
  }
  if (stop != nullptr) stop->throw_if_requested();

  Selection selection;
  for (size_t i = 0; i < photos.size(); ++i) {
    Identity& identity = identities[i];
    if (!identity.sig) continue;
    const fs::path& path = photos[i].path;
    if (ids != nullptr && identity.read) ids->remember(path, *identity.sig, identity.local_id);
    std::string category;
    if (!force && items.is_synced(identity.local_id, *identity.sig, &category)) {
      ++selection.skipped;
      selection.skipped_categories.push_back(std::move(category));
      continue;
    }
    selection.work.push_back(
        WorkItem{std::move(identity.local_id), path, *std::move(identity.sig)});
  }
  return selection;
}

Selection select_photos(const std::vector<fs::path>& paths, const ProgressItems& items,
                        const std::string& id_mode, bool force, const StopToken* stop,
                        IdCache* ids) {
  std::vector<ScannedPhoto> photos;
  photos.reserve(paths.size());
  for (const fs::path& path : paths) photos.push_back({path, std::nullopt});
  return select_scanned(photos, items, id_mode, force, stop, ids);
}

}  // namespace tarvimo
