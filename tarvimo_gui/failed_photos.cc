/*
 * Gathers the signatures of the failure items, then walks the existing roots for photos that carry
 * one of them. Each such photo is looked up by its content id, and that item decides whether it is
 * reported.
 */
#include "tarvimo_gui/failed_photos.h"

#include <set>

#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/photo_identity.h"
#include "tarvimo_sync/scanner.h"

namespace tarvimo::gui {
namespace {

// The "读图失败:" items are the only ones a rehearsal writes.
constexpr std::string_view READ_FAILED_PREFIX = "读图失败:";

bool is_failure(const Json& item) {
  if (!item.is_object()) return false;
  const auto ok = item.find("ok");
  // An item without "ok" does not count as a failure.
  return ok != item.end() && *ok == Json(false);
}

std::string text_of(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::vector<FailedPhoto> failed_photos(const std::vector<std::string>& roots,
                                       const ProgressItems& items, bool dry_run) {
  std::vector<FailedPhoto> failed;
  std::set<std::string> failed_sigs;
  items.for_each([&](std::string_view, const Json& item) {
    if (is_failure(item)) failed_sigs.insert(text_of(item, "sig"));
  });
  // With no failures there is nothing to match, so the folder walk is skipped.
  if (failed_sigs.empty()) return failed;

  // The scanner names a missing root in the log; this search is no run.
  std::vector<std::string> present;
  for (const std::string& root : roots) {
    // With the error code, a root that cannot be checked is passed over instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(path_from_utf8(root), ec)) present.push_back(root);
  }
  iter_photos(present, [&](const std::filesystem::path& path) {
    const std::optional<std::string> sig = signature(path);
    if (!sig || !failed_sigs.contains(*sig)) return;
    const Json item = items.item(local_id(path, "content"));
    // The set only tells that some item failed with this signature. The item under this photo's
    // own id may be missing, may have succeeded or may hold another signature.
    if (!is_failure(item) || text_of(item, "sig") != *sig) return;
    const std::string reason = text_of(item, "err");
    if (dry_run && !reason.starts_with(READ_FAILED_PREFIX)) return;
    failed.push_back({path_to_utf8(path), reason});
  });
  return failed;
}

}  // namespace tarvimo::gui
