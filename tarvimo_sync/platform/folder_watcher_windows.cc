#include <windows.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "tarvimo_sync/platform/folder_watcher.h"
#include "tarvimo_sync/platform/windows_paths.h"

namespace tarvimo::platform {
namespace fs = std::filesystem;
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Names and sizes: a file written changes its size or its time last of all.
constexpr DWORD NOTIFY_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr DWORD BUFFER_BYTES = 64 * 1024;

// The events of all trees, handed from their threads to wait().
struct EventQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FolderEvent> events;
  bool woken = false;

  void push(FolderEvent event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }
};

// One watched tree: its folder handle read with ReadDirectoryChangesW on a
// thread of its own, until the stop event is set.
class TreeWatch {
 public:
  TreeWatch(fs::path top, bool subtree, HANDLE folder, EventQueue& queue)
      : top_(std::move(top)), subtree_(subtree), folder_(folder), queue_(queue) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Changes count only from the first read on: the watch is set once the
    // thread has asked for it, not when the thread merely exists.
    std::promise<void> reading;
    std::future<void> read_asked = reading.get_future();
    thread_ = std::thread([this, &reading] { read_changes(reading); });
    read_asked.wait();
  }

  ~TreeWatch() {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(done_);
    CloseHandle(stop_);
    CloseHandle(folder_);
  }

  const fs::path& top() const { return top_; }

 private:
  // Reads on the thread that asked: a thread's pending reads end with it.
  void read_changes(std::promise<void>& reading) {
    alignas(DWORD) static thread_local char buffer[BUFFER_BYTES];
    for (bool first = true;; first = false) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = done_;
      ResetEvent(done_);
      const BOOL asked =
          ReadDirectoryChangesW(folder_, buffer, BUFFER_BYTES, subtree_ ? TRUE : FALSE,
                                NOTIFY_FILTER, nullptr, &overlapped, nullptr);
      if (first) reading.set_value();
      if (!asked) {
        queue_.push({FolderEvent::Kind::watch_gone, top_});
        return;
      }
      const HANDLE waits[2] = {done_, stop_};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(folder_, &overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(folder_, &overlapped, &ignored, TRUE);
        return;
      }
      DWORD got = 0;
      if (!GetOverlappedResult(folder_, &overlapped, &got, FALSE)) {
        // The folder itself was deleted, or its drive unplugged.
        queue_.push({FolderEvent::Kind::watch_gone, top_});
        return;
      }
      if (got == 0) {
        queue_.push({FolderEvent::Kind::overflow, {}});
        continue;
      }
      hand_over(buffer);
    }
  }

  void hand_over(const char* buffer) {
    for (DWORD at = 0;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + at);
      const std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
      const fs::path path = top_ / fs::path(name);
      const DWORD action = info->Action;
      if (action == FILE_ACTION_ADDED || action == FILE_ACTION_MODIFIED ||
          action == FILE_ACTION_RENAMED_NEW_NAME) {
        std::error_code ec;
        const bool folder = fs::is_directory(path, ec);
        if (folder && action != FILE_ACTION_MODIFIED)
          queue_.push({FolderEvent::Kind::folder_added, path});
        else if (!folder)
          queue_.push({FolderEvent::Kind::file_changed, path});
      }
      if (info->NextEntryOffset == 0) return;
      at += info->NextEntryOffset;
    }
  }

  fs::path top_;
  bool subtree_;
  HANDLE folder_;
  EventQueue& queue_;
  HANDLE stop_ = nullptr;
  HANDLE done_ = nullptr;
  std::thread thread_;
};

WatchResult result_of(DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ||
      error == ERROR_NOT_READY)
    return WatchResult::missing;
  if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_NO_SYSTEM_RESOURCES)
    return WatchResult::limit_reached;
  return WatchResult::failed;
}

class DirectoryChangesWatcher final : public FolderWatcher {
 public:
  WatchResult watch_tree(const fs::path& top, const FolderFilter& enter) override {
    const HANDLE folder =
        CreateFileW(native_path(top).c_str(), FILE_LIST_DIRECTORY, SHARE_ALL, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return result_of(GetLastError());
    std::lock_guard lock(trees_mutex_);
    // Watching a tree again replaces its old watch.
    std::erase_if(trees_,
                  [&](const std::unique_ptr<TreeWatch>& tree) { return tree->top() == top; });
    // The whole subtree is watched at once; the receiver leaves out what
    // `enter` would not enter.
    trees_.push_back(std::make_unique<TreeWatch>(top, static_cast<bool>(enter), folder, queue_));
    return WatchResult::watching;
  }

  std::vector<FolderEvent> wait() override {
    std::unique_lock lock(queue_.mutex);
    queue_.changed.wait(lock, [this] { return queue_.woken || !queue_.events.empty(); });
    queue_.woken = false;
    return std::exchange(queue_.events, {});
  }

  void wake() override {
    {
      std::lock_guard lock(queue_.mutex);
      queue_.woken = true;
    }
    queue_.changed.notify_all();
  }

  ~DirectoryChangesWatcher() override {
    std::lock_guard lock(trees_mutex_);
    trees_.clear();
  }

 private:
  EventQueue queue_;  // outlives the trees, which push into it
  std::mutex trees_mutex_;
  std::vector<std::unique_ptr<TreeWatch>> trees_;
};

}  // namespace

std::unique_ptr<FolderWatcher> make_folder_watcher() {
  return std::make_unique<DirectoryChangesWatcher>();
}

bool on_network_file_system(const fs::path& folder) {
  std::wstring root = native_path(folder);
  if (root.starts_with(L"\\\\?\\UNC\\") ||
      (root.starts_with(L"\\\\") && !root.starts_with(L"\\\\?\\")))
    return true;
  if (root.starts_with(L"\\\\?\\")) root = root.substr(4);
  if (root.size() < 2 || root[1] != L':') return false;
  const std::wstring drive = root.substr(0, 2) + L"\\";
  return GetDriveTypeW(drive.c_str()) == DRIVE_REMOTE;
}

}  // namespace tarvimo::platform
