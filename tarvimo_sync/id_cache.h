// The id cache: beside the progress file, "<progress file>.ids" remembers
// the content id worked out for each photo path together with the signature
// the file had then, so that a later selection takes the id of an unchanged
// photo from it instead of reading the photo. It trusts the signature just
// as the skip rule does: a file replaced by another one of the same size and
// modification time keeps the old id, until a run with "force".
//
// The file is UTF-8 text. Its first line is "tarvimo-ids 1"; each further
// line holds one path:
//   <content id, 40 hex digits> " " <signature> " " <absolute path>
// and ends in "\n". In the path, "\" is written "\\", a line feed "\n" and a
// carriage return "\r". A file that does not follow this to the letter
// counts as missing as a whole. It is replaced atomically like the progress
// file, and the run's claim on the progress file covers it too.
//
// Lookups are safe from several threads while nothing is remembered.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvimo {

// "<progress file>.ids".
std::filesystem::path id_cache_path(const std::filesystem::path& progress_file);

class IdCache {
 public:
  // Empty: every lookup misses.
  IdCache() = default;
  IdCache(IdCache&&) = default;
  IdCache& operator=(IdCache&&) = default;

  // The cache stored at `file`; empty when nothing is there or the file is
  // damaged or unreadable (the cache only saves time, so it never fails).
  static IdCache load(const std::filesystem::path& file);

  // The cached id of `path` when the signature stored with it equals `sig`;
  // nullptr otherwise. Valid until the next remember().
  const std::string_view* find(const std::filesystem::path& path, std::string_view sig) const;

  // Remembers that `path`, with signature `sig`, has the content id `id`.
  void remember(const std::filesystem::path& path, const std::string& sig, const std::string& id);

  // Writes the cache to `file` when anything was remembered that it did not
  // hold. A failure is swallowed: it only costs the next run the time.
  void save_if_changed(const std::filesystem::path& file) const;

  size_t size() const { return entries_.size(); }

 private:
  // Views into the loaded file's text or into `owned_`: a cache of a
  // library's every photo loads without a string of its own per value.
  struct Entry {
    std::string_view path;  // UTF-8
    std::string_view sig;
    std::string_view id;
  };

  std::string_view own(std::string text);

  std::unique_ptr<const std::string> text_;  // the file as loaded
  std::deque<std::string> owned_;            // values not found as they are in `text_`
  std::vector<Entry> entries_;               // in the order first seen, so saves are stable
  std::unordered_map<std::string_view, size_t> positions_;  // by path
  bool changed_ = false;
};

}  // namespace tarvimo
