#include "tarvimo_sync/progress_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/os_files.h"

namespace tarvimo {
namespace fs = std::filesystem;
namespace {

constexpr auto SYNC_EVERY = std::chrono::seconds(1);

// The journal line's id and item, or nullopt for a line that is damaged.
std::optional<std::pair<std::string, Json>> parse_line(std::string_view line) {
  Json entry;
  try {
    entry = parse_json(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!entry.is_object()) return std::nullopt;
  const auto id = entry.find("id");
  const auto item = entry.find("item");
  if (id == entry.end() || !id->is_string() || item == entry.end() || !item->is_object()) {
    return std::nullopt;
  }
  return std::make_pair(id->get<std::string>(), std::move(*item));
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throw_os_error(errno, quoted_path(path));
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
}

void remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, quoted_path(path));
}

}  // namespace

fs::path journal_path(const fs::path& progress_file) {
  fs::path path = progress_file;
  path += ".journal";
  return path;
}

fs::path retired_journal_path(const fs::path& progress_file) {
  fs::path path = journal_path(progress_file);
  path += ".old";
  return path;
}

Replayed replay_journal(const fs::path& path, Json& state) {
  const std::optional<std::string> text = read_regular_file(path);
  if (!text) return {};
  if (!state.contains("items")) state["items"] = Json::object();
  auto& entries =
      static_cast<Json::object_t::Container&>(state["items"].get_ref<Json::object_t&>());
  // The ordered object finds keys by linear search; a long journal over a
  // large file needs an index.
  std::unordered_map<std::string, size_t> positions;
  positions.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) positions.emplace(entries[i].first, i);

  size_t applied = 0;
  size_t start = 0;
  for (size_t end = text->find('\n'); end != std::string::npos;
       start = end + 1, end = text->find('\n', start)) {
    auto entry = parse_line(std::string_view(*text).substr(start, end - start));
    if (!entry) continue;
    const auto [position, added] = positions.try_emplace(entry->first, entries.size());
    if (added) {
      entries.emplace_back(std::move(entry->first), std::move(entry->second));
    } else {
      entries[position->second].second = std::move(entry->second);
    }
    ++applied;
  }
  if (start < text->size()) {
    std::error_code ec;
    fs::resize_file(path, start, ec);
    if (ec) throw_os_error(ec.value(), quoted_path(path));
  }
  return {applied, start};
}

Replayed replay_journals(const fs::path& progress_file, Json& state) {
  const Replayed retired = replay_journal(retired_journal_path(progress_file), state);
  const Replayed current = replay_journal(journal_path(progress_file), state);
  return {retired.lines + current.lines, retired.bytes + current.bytes};
}

bool journal_outgrew_file(size_t lines, size_t bytes, size_t file_items) {
  return lines > file_items && bytes > JOURNAL_FLOOR_BYTES;
}

ProgressJournal::ProgressJournal(fs::path path)
    : path_(std::move(path)),
      retired_path_(fs::path(path_) += ".old"),
      last_sync_(std::chrono::steady_clock::now()) {}

ProgressJournal::~ProgressJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void ProgressJournal::add(const std::string& local_id, const Json& item) {
  std::string line = dump_compact(Json{{"id", local_id}, {"item", item}});
  line += '\n';
  std::lock_guard guard(mutex_);
  pending_.push_back(std::move(line));
}

void ProgressJournal::write() noexcept {
  std::lock_guard guard(mutex_);
  try {
    write_locked();
    if (dirty_ && std::chrono::steady_clock::now() - last_sync_ >= SYNC_EVERY) fsync_locked();
  } catch (const std::exception& e) {
    if (!failure_) failure_ = e.what();
  }
}

void ProgressJournal::sync() {
  std::lock_guard guard(mutex_);
  if (failure_) throw Error(*failure_, "OSError");
  write_locked();
  fsync_locked();
}

void ProgressJournal::write_locked() {
  if (pending_.empty()) return;
  if (fd_ < 0) {
    // Never through a link planted at the journal's name.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_os_error(errno, quoted_path(path_));
  }
  std::string bytes;
  for (const auto& line : pending_) bytes += line;
  write_all(fd_, bytes, path_);
  lines_ += pending_.size();
  bytes_ += bytes.size();
  pending_.clear();
  dirty_ = true;
}

void ProgressJournal::fsync_locked() {
  if (!dirty_) return;
  if (::fsync(fd_) != 0) throw_os_error(errno, quoted_path(path_));
  dirty_ = false;
  last_sync_ = std::chrono::steady_clock::now();
}

size_t ProgressJournal::lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

size_t ProgressJournal::bytes() const {
  std::lock_guard guard(mutex_);
  return bytes_;
}

void ProgressJournal::count_replayed(const Replayed& replayed) {
  std::lock_guard guard(mutex_);
  lines_ += replayed.lines;
  bytes_ += replayed.bytes;
}

bool ProgressJournal::retire() {
  std::lock_guard guard(mutex_);
  if (failure_) throw Error(*failure_, "OSError");
  write_locked();
  fsync_locked();
  close_locked();
  if (file_kind(path_) == FileKind::kMissing) return true;  // nothing written since the last fold
  if (!rename_if_free(path_, retired_path_)) return false;
  lines_ = 0;
  bytes_ = 0;
  return true;
}

void ProgressJournal::remove_retired() const { remove_file(retired_path_); }

void ProgressJournal::remove() {
  std::lock_guard guard(mutex_);
  close_locked();
  remove_file(path_);
  remove_file(retired_path_);
  lines_ = 0;
  bytes_ = 0;
  dirty_ = false;
}

void ProgressJournal::close_locked() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tarvimo
