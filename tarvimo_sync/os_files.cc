#include "tarvimo_sync/os_files.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/os_error_text.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/system.h"
#include "tarvimo_sync/stop_token.h"

namespace tarvimo {
namespace fs = std::filesystem;
namespace {

// Reading looks at the stop token between pieces of this size.
constexpr size_t READ_PIECE = 1 << 20;
// Names tried before a folder counts as refusing new files: each random
// name collides only with a file planted on purpose.
constexpr int NAME_ATTEMPTS = 100;

std::string random_name_part() {
  static constexpr char ALPHABET[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof ALPHABET - 2);
  std::string part(TEMPORARY_NAME_CHARS, ' ');
  for (char& c : part) c = ALPHABET[pick(generator)];
  return part;
}

}  // namespace

void throw_os_error(int error, const std::string& what) {
  throw OsError(os_error_text(error, "无法访问 " + what), error);
}

void throw_os_error(std::error_code error, const std::string& what) {
  throw_os_error(error.value(), what);
}

std::string quoted_path(const fs::path& path) { return "'" + path_to_utf8(path) + "'"; }

FileKind file_kind(const fs::path& path) {
  platform::FileStatus status;
  if (const std::error_code error = platform::status_of(path, status)) {
    if (error == std::errc::no_such_file_or_directory) return FileKind::kMissing;
    throw_os_error(error, quoted_path(path));
  }
  return status.regular ? FileKind::kRegular : FileKind::kOther;
}

namespace {

std::optional<std::string> read_file(const fs::path& path, bool follow_links,
                                     const StopToken* stop) {
  platform::File file;
  const std::error_code opened =
      follow_links ? file.open_for_reading(path) : file.open_own_for_reading(path);
  if (opened) {
    if (opened == std::errc::no_such_file_or_directory) return std::nullopt;
    throw_os_error(opened, quoted_path(path));
  }
  platform::FileStatus status;
  if (const std::error_code error = file.status(status)) throw_os_error(error, quoted_path(path));
  if (status.link) throw_os_error(ELOOP, quoted_path(path));
  if (!status.regular) throw_os_error(status.directory ? EISDIR : EINVAL, quoted_path(path));
  std::string bytes;
  bytes.reserve(static_cast<size_t>(status.size));
  std::string piece(READ_PIECE, '\0');
  for (;;) {
    if (stop != nullptr) stop->throw_if_requested();
    size_t got = 0;
    if (const std::error_code error = file.read(piece.data(), piece.size(), got)) {
      throw_os_error(error, quoted_path(path));
    }
    if (got == 0) break;
    bytes.append(piece.data(), got);
  }
  return bytes;
}

std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::local_time(now).value_or(std::tm{});
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

FileKind own_file_kind(const fs::path& path) {
  platform::FileStatus status;
  if (const std::error_code error = platform::status_of_name(path, status)) {
    if (error == std::errc::no_such_file_or_directory) return FileKind::kMissing;
    throw_os_error(error, quoted_path(path));
  }
  return status.regular ? FileKind::kRegular : FileKind::kOther;
}

std::optional<std::string> read_regular_file(const fs::path& path, const StopToken* stop) {
  return read_file(path, true, stop);
}

std::optional<std::string> read_own_file(const fs::path& path, const StopToken* stop) {
  return read_file(path, false, stop);
}

fs::path keep_aside(const fs::path& path) {
  const std::string stamp = local_time_stamp();
  for (int n = 1;; ++n) {
    fs::path aside = path;
    aside += ".broken-" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
    if (rename_if_free(path, aside)) return aside;
  }
}

bool rename_if_free(const fs::path& from, const fs::path& to) {
  const std::error_code error = platform::rename_without_replacing(from, to);
  if (error == std::errc::file_exists) return false;
  if (error) throw_os_error(error, quoted_path(from) + " -> " + quoted_path(to));
  return true;
}

std::unique_ptr<FileLock> FileLock::try_acquire(const fs::path& path) {
  platform::File file;
  if (const std::error_code error = file.open_lock_file(path)) {
    throw_os_error(error, quoted_path(path));
  }
  if (const std::error_code error = file.try_lock()) {
    if (error == std::errc::resource_unavailable_try_again) return nullptr;
    throw_os_error(error, quoted_path(path));
  }
  return std::unique_ptr<FileLock>(new FileLock(std::move(file)));
}

FileLock::~FileLock() = default;

TemporaryFile::TemporaryFile(fs::path target) : target_(std::move(target)) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    fs::path candidate = target_;
    candidate += "." + random_name_part() + ".tmp";
    const std::error_code error = file_.create_new(candidate);
    if (!error) {
      path_ = std::move(candidate);
      return;
    }
    if (error != std::errc::file_exists) throw_os_error(error, quoted_path(candidate));
  }
  throw_os_error(EEXIST, quoted_path(target_) + ".*.tmp");
}

TemporaryFile::~TemporaryFile() {
  file_.close();
  // A temporary that never replaced its target is of no use to anybody.
  if (!renamed_) platform::remove_file(path_);
}

void TemporaryFile::write(std::string_view bytes) {
  if (const std::error_code error = file_.write(bytes)) throw_os_error(error, quoted_path(path_));
}

void TemporaryFile::replace_target() {
  // Flushed before the rename, so that a crash never leaves the target
  // renamed over with content still in the cache.
  if (const std::error_code error = file_.flush_to_disk()) {
    throw_os_error(error, quoted_path(path_));
  }
  if (const std::error_code error = file_.close()) throw_os_error(error, quoted_path(path_));
  if (const std::error_code error = platform::replace_file(path_, target_)) {
    throw_os_error(error, quoted_path(path_) + " -> " + quoted_path(target_));
  }
  renamed_ = true;
}

}  // namespace tarvimo
