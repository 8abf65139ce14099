// What the operating system does differently with files: open, read, write
// and flush a file, lock it, replace one file by another atomically, rename
// without replacing, and a file's kind, size and modification time. Paths
// come in as std::filesystem::path built from UTF-8; on Windows they are
// passed to the wide-character calls, in the "\\?\" form when long.
//
// Failures come back as std::error_code in the generic category, so that
// callers compare them with std::errc and show them with their errno number
// on every platform (Windows error codes are mapped to the nearest errno).
// A File is used by one thread at a time; the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvimo::platform {

struct FileStatus {
  bool regular = false;    // a regular file (not a folder, device, fifo...)
  bool directory = false;  // a folder
  uint64_t size = 0;
  // Seconds since the Unix epoch of the last write, cut toward zero.
  int64_t modified_seconds = 0;
  // A symbolic link (or, on Windows, a junction) itself; only
  // status_of_name and File::open_own_for_reading see one.
  bool link = false;
  // Which file this is: two statuses share both only for the same file of
  // the same mounted file system (POSIX: st_dev and st_ino; Windows: the
  // volume's serial number and the file index), so a folder that a mount
  // covered shows another device once it is unmounted.
  uint64_t device = 0;
  uint64_t file_id = 0;
};

// The status of what `path` names, following symbolic links.
std::error_code status_of(const std::filesystem::path& path, FileStatus& status);

// The status of the name `path` itself: a symbolic link there is not
// followed, and is reported as `link`, neither regular nor a folder.
std::error_code status_of_name(const std::filesystem::path& path, FileStatus& status);

// An open file. Closed when destroyed; movable, not copyable.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // For reading, following links; never waits for a writer of a fifo.
  std::error_code open_for_reading(const std::filesystem::path& path);
  // For reading one of the engine's own files: what is at `path` itself,
  // never the target of a symbolic link (POSIX fails with ELOOP; Windows
  // opens the link, whose status then says `link`).
  std::error_code open_own_for_reading(const std::filesystem::path& path);
  // A new file for writing: fails with errc::file_exists when anything (a
  // symbolic link included) is already at `path`.
  std::error_code create_new(const std::filesystem::path& path);
  // For appending, created when missing, never through a symbolic link.
  std::error_code open_for_append(const std::filesystem::path& path);
  // For locking, created when missing, never through a symbolic link.
  std::error_code open_lock_file(const std::filesystem::path& path);

  bool is_open() const;
  std::error_code status(FileStatus& status) const;
  // Reads up to `size` bytes into `buffer`; `got` is 0 at the end.
  std::error_code read(char* buffer, size_t size, size_t& got);
  // Writes all of `bytes`.
  std::error_code write(std::string_view bytes);
  // Puts what was written onto the disk.
  std::error_code flush_to_disk();
  // An exclusive lock on the whole file without waiting:
  // errc::resource_unavailable_try_again when another holder (another
  // File, also in this process) has it. Dropped by close() or by the end
  // of the process.
  std::error_code try_lock();
  std::error_code close();

 private:
  friend class MemoryMap;
  intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
};

// Renames `from` over `to` in one atomic step and makes the rename durable
// as far as the platform allows (POSIX: rename, then fsync of the folder;
// Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH). Flush `from` to the disk first. On failure `to`
// is left as it was.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A name for `path` that a library opening files by narrow name (fopen)
// reaches the file with: its bytes on POSIX; on Windows the name in the
// ANSI code page when every character survives the conversion and it is
// short enough for the narrow calls, else nullopt.
std::optional<std::string> narrow_file_name(const std::filesystem::path& path);

// Makes the entries of the folder that holds `path` durable (a file created
// or renamed there): POSIX fsyncs the folder; Windows has nothing to do, its
// file systems keep their own metadata journal. Best effort, never fails.
void flush_folder(const std::filesystem::path& path);

// Renames `from` to `to` unless something is at `to`: errc::file_exists
// then. Atomic where the file system supports it; elsewhere a name taken at
// the same moment by another process may be replaced.
std::error_code rename_without_replacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// Removes the file at `path` (never a folder); errc::no_such_file_or_directory
// when nothing is there.
std::error_code remove_file(const std::filesystem::path& path);

// A read-only memory map of a whole open file; unmapped when destroyed.
class MemoryMap {
 public:
  MemoryMap() = default;
  ~MemoryMap();
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;

  // Maps the first `size` bytes (more than 0) of `file`, which may be
  // closed afterwards.
  std::error_code map(const File& file, size_t size);
  const char* data() const { return static_cast<const char*>(data_); }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Gives the memory of the whole pages inside [begin, begin + size) back to
// the system, from a memory map or from the heap alike: memory that is done
// with but cannot be unmapped or freed on its own. The pages must not be
// read again. Best effort, never fails.
void discard_pages(const void* begin, size_t size);

}  // namespace tarvimo::platform
