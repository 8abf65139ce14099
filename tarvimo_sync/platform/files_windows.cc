#include <windows.h>

#include <cerrno>
#include <cstdint>

#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/platform/windows_paths.h"

namespace tarvimo::platform {
namespace fs = std::filesystem;
namespace {

// Every file is opened sharing read, write and delete, so that the engine's
// own open files never stand in the way of a rename or a removal.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t EPOCH_TICKS = 116444736000000000LL;
constexpr int64_t TICKS_PER_SECOND = 10000000LL;

// Paths at most this long pass as they are; MAX_PATH less room for the
// 8.3 name that a folder's path must leave.
constexpr size_t PLAIN_PATH_LIMIT = MAX_PATH - 12;

HANDLE as_handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

FileStatus status_from(const BY_HANDLE_FILE_INFORMATION& info, DWORD type) {
  FileStatus status;
  status.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.regular = !status.directory && type == FILE_TYPE_DISK;
  status.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime);
  // Integer division cuts toward zero, also before the epoch.
  status.modified_seconds = (ticks - EPOCH_TICKS) / TICKS_PER_SECOND;
  status.device = info.dwVolumeSerialNumber;
  status.file_id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return status;
}

// A handle opened with FILE_FLAG_OPEN_REPARSE_POINT on a symbolic link or
// a junction names the link itself. Other reparse points (cloud files,
// deduplicated files) hold their own data and count as what they hold.
bool is_link(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info) {
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
}

std::error_code status_of_handle(HANDLE handle, FileStatus& status) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return last_windows_error();
  status = status_from(info, GetFileType(handle));
  if (is_link(handle, info)) {
    status.link = true;
    status.regular = status.directory = false;
  }
  return {};
}

std::error_code open_into(intptr_t& handle, const fs::path& path, DWORD access, DWORD disposition,
                          DWORD flags) {
  const HANDLE opened = CreateFileW(native_path(path).c_str(), access, SHARE_ALL, nullptr,
                                    disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return last_windows_error();
  handle = reinterpret_cast<intptr_t>(opened);
  return {};
}

}  // namespace

std::wstring native_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  std::wstring text = absolute.lexically_normal().make_preferred().wstring();
  if (text.size() <= PLAIN_PATH_LIMIT || text.starts_with(L"\\\\?\\")) return text;
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

std::error_code from_windows_error(DWORD error) {
  int number = EIO;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      number = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CANNOT_MAKE:
      number = EACCES;
      break;
    case ERROR_WRITE_PROTECT:
      number = EROFS;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      number = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      number = ENOSPC;
      break;
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
      number = ENODEV;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      number = ENAMETOOLONG;
      break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      number = EINVAL;
      break;
    case ERROR_DIRECTORY:
      number = ENOTDIR;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      number = ENOMEM;
      break;
    case ERROR_NOT_SAME_DEVICE:
      number = EXDEV;
      break;
    case ERROR_DIR_NOT_EMPTY:
      number = ENOTEMPTY;
      break;
    case ERROR_TOO_MANY_OPEN_FILES:
      number = EMFILE;
      break;
    default:
      break;
  }
  return {number, std::generic_category()};
}

std::error_code status_of(const fs::path& path, FileStatus& status) {
  // Asking for attributes only is never refused by another program's
  // sharing mode; FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened.
  const HANDLE handle = CreateFileW(native_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_windows_error();
  const std::error_code error = status_of_handle(handle, status);
  CloseHandle(handle);
  return error;
}

std::error_code status_of_name(const fs::path& path, FileStatus& status) {
  const HANDLE handle = CreateFileW(
      native_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_windows_error();
  const std::error_code error = status_of_handle(handle, status);
  CloseHandle(handle);
  return error;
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

// FILE_FLAG_BACKUP_SEMANTICS: a folder opens too, and callers refuse it
// after looking at its status, as on POSIX.
std::error_code File::open_for_reading(const fs::path& path) {
  return open_into(handle_, path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

std::error_code File::open_own_for_reading(const fs::path& path) {
  return open_into(handle_, path, GENERIC_READ, OPEN_EXISTING,
                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

// FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link at the name is opened
// itself, never its target.
std::error_code File::create_new(const fs::path& path) {
  return open_into(handle_, path, GENERIC_WRITE, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
}

std::error_code File::open_for_append(const fs::path& path) {
  return open_into(handle_, path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS,
                   FILE_FLAG_OPEN_REPARSE_POINT);
}

std::error_code File::open_lock_file(const fs::path& path) {
  return open_into(handle_, path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                   FILE_FLAG_OPEN_REPARSE_POINT);
}

bool File::is_open() const { return handle_ != -1; }

std::error_code File::status(FileStatus& status) const {
  return status_of_handle(as_handle(handle_), status);
}

std::error_code File::read(char* buffer, size_t size, size_t& got) {
  DWORD n = 0;
  const DWORD wanted = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (!ReadFile(as_handle(handle_), buffer, wanted, &n, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE)
      n = 0;  // a pipe's writer has gone: its end
    else
      return last_windows_error();
  }
  got = n;
  return {};
}

std::error_code File::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD wrote = 0;
    const DWORD piece = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    if (!WriteFile(as_handle(handle_), bytes.data(), piece, &wrote, nullptr)) {
      return last_windows_error();
    }
    bytes.remove_prefix(wrote);
  }
  return {};
}

std::error_code File::flush_to_disk() {
  if (!FlushFileBuffers(as_handle(handle_))) return last_windows_error();
  return {};
}

std::error_code File::try_lock() {
  OVERLAPPED whole{};
  if (LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 MAXDWORD, MAXDWORD, &whole)) {
    return {};
  }
  if (GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING) {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  return last_windows_error();
}

std::error_code File::close() {
  if (handle_ == -1) return {};
  const HANDLE handle = as_handle(handle_);
  handle_ = -1;
  if (!CloseHandle(handle)) return last_windows_error();
  return {};
}

std::optional<std::string> narrow_file_name(const fs::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty() || wide.size() >= MAX_PATH) return std::nullopt;
  const int size = static_cast<int>(wide.size());
  BOOL lost = FALSE;
  const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr,
                                         0, nullptr, &lost);
  if (length <= 0 || lost) return std::nullopt;
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, narrow.data(), length,
                      nullptr, &lost);
  if (lost) return std::nullopt;
  return narrow;
}

// NTFS journals its own metadata: a new name is as durable as its file.
void flush_folder(const fs::path&) {}

// MOVEFILE_WRITE_THROUGH returns only once the move is on the disk.
std::error_code replace_file(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(native_path(from).c_str(), native_path(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_windows_error();
  }
  return {};
}

std::error_code rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(native_path(from).c_str(), native_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return last_windows_error();
  }
  return {};
}

std::error_code remove_file(const fs::path& path) {
  if (!DeleteFileW(native_path(path).c_str())) return last_windows_error();
  return {};
}

MemoryMap::~MemoryMap() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
}

std::error_code MemoryMap::map(const File& file, size_t size) {
  const HANDLE mapping =
      CreateFileMappingW(as_handle(file.handle_), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return last_windows_error();
  void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
  const std::error_code error = data == nullptr ? last_windows_error() : std::error_code();
  // The view keeps the mapping alive.
  CloseHandle(mapping);
  if (error) return error;
  if (data_ != nullptr) UnmapViewOfFile(data_);
  data_ = data;
  size_ = size;
  return {};
}

void discard_pages(const void* begin, size_t size) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const uintptr_t page = info.dwPageSize;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + size) / page * page;
  // Unlocking pages that were never locked takes them out of the working
  // set, mapped or private alike; the call then reports an error, which
  // only says that they were not locked.
  if (end > start) VirtualUnlock(reinterpret_cast<void*>(start), end - start);
}

}  // namespace tarvimo::platform
