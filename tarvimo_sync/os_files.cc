#include "tarvimo_sync/os_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/paths.h"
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
  std::string part(8, ' ');
  for (char& c : part) c = ALPHABET[pick(generator)];
  return part;
}

}  // namespace

void throw_os_error(int error, const std::string& what) {
  throw Error("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " + what,
              "OSError");
}

std::string quoted_path(const fs::path& path) { return "'" + path_to_utf8(path) + "'"; }

FileKind file_kind(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return FileKind::kMissing;
    throw_os_error(errno, quoted_path(path));
  }
  return S_ISREG(info.st_mode) ? FileKind::kRegular : FileKind::kOther;
}

std::optional<std::string> read_regular_file(const fs::path& path, const StopToken* stop) {
  // O_NONBLOCK: opening a fifo must not wait for a writer; it is refused
  // below like any file that is not regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_os_error(errno, quoted_path(path));
  }
  std::string bytes;
  try {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw_os_error(errno, quoted_path(path));
    if (!S_ISREG(info.st_mode))
      throw_os_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, quoted_path(path));
    bytes.reserve(static_cast<size_t>(info.st_size));
    std::string piece(READ_PIECE, '\0');
    for (;;) {
      if (stop != nullptr) stop->throw_if_requested();
      const ssize_t got = ::read(fd, piece.data(), piece.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw_os_error(errno, quoted_path(path));
      if (got == 0) break;
      bytes.append(piece.data(), static_cast<size_t>(got));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return bytes;
}

bool rename_if_free(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) {
    throw_os_error(errno, quoted_path(from) + " -> " + quoted_path(to));
  }
  // The file system cannot rename without replacing (FAT, some network
  // shares): look first. Not atomic there, which is why callers hold a lock.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw_os_error(errno, quoted_path(from) + " -> " + quoted_path(to));
  }
  return true;
}

std::unique_ptr<FileLock> FileLock::try_acquire(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) throw_os_error(errno, quoted_path(path));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return nullptr;
    throw_os_error(error, quoted_path(path));
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { ::close(fd_); }

TemporaryFile::TemporaryFile(fs::path target) : target_(std::move(target)) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    fs::path candidate = target_;
    candidate += "." + random_name_part() + ".tmp";
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                 0666);
    if (fd_ >= 0) {
      path_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST) throw_os_error(errno, quoted_path(candidate));
  }
  throw_os_error(EEXIST, quoted_path(target_) + ".*.tmp");
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  // A temporary that never replaced its target is of no use to anybody.
  if (!renamed_) ::unlink(path_.c_str());
}

void TemporaryFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throw_os_error(errno, quoted_path(path_));
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
}

void TemporaryFile::replace_target() {
  // Flushed before the rename, so that a crash never leaves the target
  // renamed over with content still in the cache.
  if (::fsync(fd_) != 0) throw_os_error(errno, quoted_path(path_));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw_os_error(errno, quoted_path(path_));
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    throw_os_error(errno, quoted_path(path_) + " -> " + quoted_path(target_));
  }
  renamed_ = true;
  // Makes the rename itself durable. Some file systems refuse fsync on a
  // folder; the file is then as safe as the platform allows, so a failure
  // here is not the save's failure.
  const fs::path folder = target_.parent_path();
  const int folder_fd =
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  ::fsync(folder_fd);
  ::close(folder_fd);
}

}  // namespace tarvimo
