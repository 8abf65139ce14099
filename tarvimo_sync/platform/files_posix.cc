#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "tarvimo_sync/platform/files.h"

namespace tarvimo::platform {
namespace fs = std::filesystem;
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

FileStatus status_from(const struct stat& info) {
  FileStatus status;
  status.regular = S_ISREG(info.st_mode);
  status.directory = S_ISDIR(info.st_mode);
  status.size = static_cast<uint64_t>(info.st_size);
  // tv_sec is the floor of the time; cutting toward zero differs from it
  // for times before the epoch that carry a fraction.
  int64_t seconds = info.st_mtim.tv_sec;
  if (seconds < 0 && info.st_mtim.tv_nsec > 0) ++seconds;
  status.modified_seconds = seconds;
  status.link = S_ISLNK(info.st_mode);
  status.device = static_cast<uint64_t>(info.st_dev);
  status.file_id = static_cast<uint64_t>(info.st_ino);
  return status;
}

std::error_code open_into(intptr_t& handle, const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return last_error();
  handle = fd;
  return {};
}

}  // namespace

std::error_code status_of(const fs::path& path, FileStatus& status) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return last_error();
  status = status_from(info);
  return {};
}

std::error_code status_of_name(const fs::path& path, FileStatus& status) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return last_error();
  status = status_from(info);
  return {};
}

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

// O_NONBLOCK: opening a fifo must not wait for a writer; callers refuse
// what is not a regular file after looking at its status.
std::error_code File::open_for_reading(const fs::path& path) {
  return open_into(handle_, path, O_RDONLY | O_NONBLOCK);
}

std::error_code File::open_own_for_reading(const fs::path& path) {
  return open_into(handle_, path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
}

std::error_code File::create_new(const fs::path& path) {
  return open_into(handle_, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

std::error_code File::open_for_append(const fs::path& path) {
  return open_into(handle_, path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
}

std::error_code File::open_lock_file(const fs::path& path) {
  return open_into(handle_, path, O_RDWR | O_CREAT | O_NOFOLLOW);
}

bool File::is_open() const { return handle_ >= 0; }

std::error_code File::status(FileStatus& status) const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return last_error();
  status = status_from(info);
  return {};
}

std::error_code File::read(char* buffer, size_t size, size_t& got) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    got = static_cast<size_t>(n);
    return {};
  }
}

std::error_code File::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return last_error();
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return {};
}

std::error_code File::flush_to_disk() {
  if (::fsync(static_cast<int>(handle_)) != 0) return last_error();
  return {};
}

std::error_code File::try_lock() {
  while (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    return last_error();
  }
  return {};
}

std::error_code File::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) return last_error();
  return {};
}

std::optional<std::string> narrow_file_name(const fs::path& path) { return path.native(); }

void flush_folder(const fs::path& path) {
  // Some file systems refuse fsync on a folder; the entries are then as
  // safe as the platform allows, so a failure here is nobody's failure.
  const fs::path folder = path.parent_path();
  const int folder_fd =
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  ::fsync(folder_fd);
  ::close(folder_fd);
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  flush_folder(to);
  return {};
}

std::error_code rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // The file system cannot rename without replacing (FAT, some network
  // shares): look first.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

MemoryMap::~MemoryMap() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

std::error_code MemoryMap::map(const File& file, size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, static_cast<int>(file.handle_), 0);
  if (data == MAP_FAILED) return last_error();
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = data;
  size_ = size;
  return {};
}

void discard_pages(const void* begin, size_t size) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(begin) + size) / page * page;
  // A refused advice leaves the pages in memory, which is only a cost.
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

}  // namespace tarvimo::platform
