// What the operating system does with the engine's own files: an exclusive
// lock held for a run, temporary files created exclusively beside their
// target and renamed over it atomically, reading a regular file, what kind
// of file a path names, and renaming without replacing. Every failure is a
// tarvimo::OsError (kind "OSError") whose message reads
// "<reason>，无法访问 '<path>'（Errno N）" (os_error_text); callers that
// know which of the user's files was meant say so with naming_the_file.
// Thread-safe: the objects are not shared, the functions keep no state.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarvimo_sync/platform/files.h"

namespace tarvimo {

class StopToken;

// Throws the OsError for the system error number `error` about `what` (one
// or more quoted paths).
[[noreturn]] void throw_os_error(int error, const std::string& what);
[[noreturn]] void throw_os_error(std::error_code error, const std::string& what);

// "'<path>'", as the error messages show a path.
std::string quoted_path(const std::filesystem::path& path);

enum class FileKind {
  kMissing,  // nothing at the path (a dangling link included)
  kRegular,  // a regular file, or a link to one
  kOther,    // a folder, a device, a fifo, a socket, or a link to one
};

// Follows symbolic links. Throws OSError when the path cannot be examined
// (permission denied, a file used as a folder, a loop of links).
FileKind file_kind(const std::filesystem::path& path);

// Like file_kind for one of the engine's own files: the name itself is
// looked at, so a symbolic link is kOther whatever it points to.
FileKind own_file_kind(const std::filesystem::path& path);

// The whole content of the regular file at `path`; nullopt when nothing is
// there. Throws OSError when it cannot be opened or read, or is not a
// regular file; throws Interrupted when `stop` gets set while reading.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             const StopToken* stop = nullptr);

// read_regular_file for one of the engine's own files: never through a
// symbolic link at `path` (OSError then, as for any other non-regular file).
std::optional<std::string> read_own_file(const std::filesystem::path& path,
                                         const StopToken* stop = nullptr);

// Renames what is at `path` to a free "<name>.broken-<YYYYmmdd-HHMMSS>"
// name beside it ("-2", "-3"... added when that name is taken), a
// symbolic link itself and not its target; returns that name. Throws
// OSError when it cannot be renamed.
std::filesystem::path keep_aside(const std::filesystem::path& path);

// Renames `from` to `to` unless something is already at `to`; returns
// false then. Throws OSError on any other failure. Atomic where the file
// system supports it; elsewhere a name taken at the same moment by another
// process may be replaced, so callers hold a lock over the folder's files.
bool rename_if_free(const std::filesystem::path& from, const std::filesystem::path& to);

// An advisory, exclusive lock on a lock file, held until the object is
// destroyed; the operating system drops it when the process dies. Two locks
// on one file exclude each other also within one process.
class FileLock {
 public:
  // Locks `path` (created when missing, never through a symbolic link)
  // without waiting: nullptr when another holder has it. Throws OSError when
  // the lock file cannot be created or opened.
  static std::unique_ptr<FileLock> try_acquire(const std::filesystem::path& path);
  ~FileLock();  // releases the lock; the lock file stays for the next run
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(platform::File file) : file_(std::move(file)) {}
  platform::File file_;
};

// The letters and digits of <random> in a temporary file's name.
inline constexpr size_t TEMPORARY_NAME_CHARS = 8;

// A new, empty file with a unique name "<target's name>.<random>.tmp" in
// the target's folder, created exclusively: a file or a symbolic link
// already at a candidate name is never opened. Removed on destruction
// unless it replaced its target.
class TemporaryFile {
 public:
  // Throws OSError when the folder does not take a new file.
  explicit TemporaryFile(std::filesystem::path target);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Appends `bytes`. Throws OSError (a full disk, for example).
  void write(std::string_view bytes);
  // Flushes the file to the disk and renames it over the target in one
  // atomic step, so that a crash leaves either the old or the new target.
  // Throws OSError; the target is then unchanged.
  void replace_target();

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  platform::File file_;
  bool renamed_ = false;
};

}  // namespace tarvimo
