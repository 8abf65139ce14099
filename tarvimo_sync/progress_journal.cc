#include "tarvimo_sync/progress_journal.h"

#include <string_view>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/os_error_text.h"
#include "tarvimo_sync/os_files.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/stored_value.h"

namespace tarvimo {
namespace fs = std::filesystem;
namespace {

constexpr auto SYNC_EVERY = std::chrono::seconds(1);
constexpr const char* DAMAGED_LINES_HEAD = "  进度日志 ";
constexpr const char* DAMAGED_LINES_MID = " 中有 ";
constexpr const char* DAMAGED_LINES_TAIL = " 行记录异常（过大、嵌套过深或已损坏），已跳过";

// The SAX handler of one journal line. Every value in the line is held to
// the limits of a state item while it is read, so that a line holding what
// no item could hold is refused before it is built, and an item that is
// replayed always fits in the progress file.
class LineReader {
 public:
  // The line's id and its item's compact text, or nullopt when the line
  // lacks either.
  std::optional<std::pair<std::string, std::string>> take() {
    if (!id_ || !item_ || !item_->starts_with('{')) return std::nullopt;
    return std::make_pair(*std::move(id_), *std::move(item_));
  }

  bool null() {
    return feed([](StoredValueBuilder& b) { return b.put(nullptr); });
  }
  bool boolean(bool value) {
    return feed([&](StoredValueBuilder& b) { return b.put(value); });
  }
  bool number_integer(Json::number_integer_t value) {
    return feed([&](StoredValueBuilder& b) { return b.put(value); });
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return feed([&](StoredValueBuilder& b) { return b.put(value); });
  }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return feed([&](StoredValueBuilder& b) { return b.put(value); });
  }
  bool binary(Json::binary_t&) { return false; }  // no JSON text holds one
  bool string(Json::string_t& value) {
    if (!builder_ && depth_ == 1 && key_ == "id") {
      if (value.size() > ITEM_LIMITS.max_text_bytes) return false;
      id_ = std::move(value);
      return true;
    }
    return feed([&](StoredValueBuilder& b) { return b.put_text(value); });
  }
  bool start_object(size_t) {
    if (depth_++ == 0) return true;
    return feed([](StoredValueBuilder& b) { return b.open_object(); });
  }
  bool start_array(size_t) {
    if (depth_++ == 0) return false;  // the line must be an object
    return feed([](StoredValueBuilder& b) { return b.open_array(); });
  }
  bool end_object() {
    if (--depth_ == 0) return true;
    return feed([](StoredValueBuilder& b) { return b.close(); });
  }
  bool end_array() {
    --depth_;
    return feed([](StoredValueBuilder& b) { return b.close(); });
  }
  bool key(Json::string_t& name) {
    if (builder_) return feed([&](StoredValueBuilder& b) { return b.key(name); });
    key_ = std::move(name);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Gives one event of a member's value to its builder; a value other
  // than the item is read only to be held to the limits.
  template <typename Event>
  bool feed(Event&& event) {
    if (depth_ == 0) return false;  // a scalar line
    if (!builder_) {
      if (key_ == "id") return false;  // an id that is not text
      builder_.emplace(ITEM_LIMITS);
    }
    if (!event(*builder_)) return false;
    if (!builder_->done()) return true;
    if (key_ == "item") item_ = builder_->take();
    builder_.reset();
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::optional<std::string> id_;
  std::optional<std::string> item_;
  std::optional<StoredValueBuilder> builder_;
};

// The journal line's id and item, or nullopt for a line that is damaged.
std::optional<std::pair<std::string, Json>> parse_line(std::string_view line) {
  LineReader reader;
  try {
    refuse_nul(line);
    if (!Json::sax_parse(line, &reader)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto entry = reader.take();
  if (!entry) return std::nullopt;
  // Small: held to the limits of an item.
  return std::make_pair(std::move(entry->first), parse_json(entry->second));
}

// Removes `path`; a file already gone is no failure.
void remove_if_present(const fs::path& path) {
  const std::error_code error = platform::remove_file(path);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw_os_error(error, quoted_path(path));
  }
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

Replayed replay_journal(const fs::path& path, ProgressState& state) {
  const std::optional<std::string> text = read_own_file(path);
  if (!text) return {};
  state.ensure_items();

  size_t applied = 0;
  size_t damaged = 0;
  size_t start = 0;
  for (size_t end = text->find('\n'); end != std::string::npos;
       start = end + 1, end = text->find('\n', start)) {
    auto entry = parse_line(std::string_view(*text).substr(start, end - start));
    if (!entry) {
      ++damaged;
      continue;
    }
    state.items.set(entry->first, entry->second);
    ++applied;
  }
  if (damaged > 0) {
    log(DAMAGED_LINES_HEAD + path_to_utf8(path) + DAMAGED_LINES_MID + std::to_string(damaged) +
        DAMAGED_LINES_TAIL);
  }
  if (start < text->size()) {
    std::error_code ec;
    fs::resize_file(path, start, ec);
    if (ec) throw_os_error(ec.value(), quoted_path(path));
  }
  return {applied, start};
}

Replayed replay_journals(const fs::path& progress_file, ProgressState& state) {
  return naming_the_file(PROGRESS_FILE_READ_ATTEMPT + path_to_utf8(progress_file), [&] {
    const Replayed retired = replay_journal(retired_journal_path(progress_file), state);
    const Replayed current = replay_journal(journal_path(progress_file), state);
    return Replayed{retired.lines + current.lines, retired.bytes + current.bytes};
  });
}

bool journal_outgrew_file(size_t lines, size_t bytes, size_t file_items) {
  return lines > file_items && bytes > JOURNAL_FLOOR_BYTES;
}

ProgressJournal::ProgressJournal(fs::path path)
    : path_(std::move(path)),
      retired_path_(fs::path(path_) += ".old"),
      write_attempt_(PROGRESS_FILE_WRITE_ATTEMPT +
                     path_to_utf8(fs::path(path_).replace_extension())),
      last_sync_(std::chrono::steady_clock::now()) {}

ProgressJournal::~ProgressJournal() = default;

void ProgressJournal::add(const std::string& local_id, const Json& item) {
  std::string line = dump_compact(Json{{"id", local_id}, {"item", item}});
  line += '\n';
  std::lock_guard guard(mutex_);
  pending_.push_back(std::move(line));
}

void ProgressJournal::write() noexcept {
  std::lock_guard guard(mutex_);
  try {
    naming_the_file(write_attempt_, [this] {
      write_locked();
      if (dirty_ && std::chrono::steady_clock::now() - last_sync_ >= SYNC_EVERY) fsync_locked();
    });
  } catch (const Error& e) {
    if (!failure_) failure_ = e;
  } catch (const std::exception& e) {
    if (!failure_) failure_ = Error(e.what(), "OSError");
  }
}

void ProgressJournal::sync() {
  std::lock_guard guard(mutex_);
  if (failure_) throw *failure_;
  naming_the_file(write_attempt_, [this] {
    write_locked();
    fsync_locked();
  });
}

void ProgressJournal::write_locked() {
  if (pending_.empty()) return;
  if (!file_.is_open()) {
    // Never through a link planted at the journal's name.
    if (const std::error_code error = file_.open_for_append(path_)) {
      throw_os_error(error, quoted_path(path_));
    }
    opened_ = true;
  }
  std::string bytes;
  for (const auto& line : pending_) bytes += line;
  if (const std::error_code error = file_.write(bytes)) throw_os_error(error, quoted_path(path_));
  lines_ += pending_.size();
  bytes_ += bytes.size();
  pending_.clear();
  dirty_ = true;
}

void ProgressJournal::fsync_locked() {
  if (!dirty_) return;
  if (const std::error_code error = file_.flush_to_disk()) {
    throw_os_error(error, quoted_path(path_));
  }
  // A power cut must not lose the journal's name while keeping its lines.
  if (opened_) platform::flush_folder(path_);
  opened_ = false;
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
  if (failure_) throw *failure_;
  return naming_the_file(write_attempt_, [this] {
    write_locked();
    fsync_locked();
    file_.close();
    if (file_kind(path_) == FileKind::kMissing) return true;  // nothing written since the last fold
    if (!rename_if_free(path_, retired_path_)) return false;
    lines_ = 0;
    bytes_ = 0;
    return true;
  });
}

void ProgressJournal::remove_retired() const {
  naming_the_file(write_attempt_, [this] { remove_if_present(retired_path_); });
}

void ProgressJournal::remove() {
  std::lock_guard guard(mutex_);
  file_.close();
  naming_the_file(write_attempt_, [this] {
    remove_if_present(path_);
    remove_if_present(retired_path_);
  });
  lines_ = 0;
  bytes_ = 0;
  dirty_ = false;
}

}  // namespace tarvimo
