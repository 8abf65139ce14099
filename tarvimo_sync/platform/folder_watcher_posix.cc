#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "tarvimo_sync/platform/folder_watcher.h"

namespace tarvimo::platform {
namespace fs = std::filesystem;
namespace {

// What a folder's watch reports: files written, finished or moved in,
// folders made or moved in, and the folder itself going away.
constexpr uint32_t WATCH_MASK = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

WatchResult result_of(int error) {
  if (error == ENOSPC) return WatchResult::limit_reached;
  if (error == ENOENT || error == ENOTDIR) return WatchResult::missing;
  return WatchResult::failed;
}

class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher() {
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
      const int error = errno;
      close(inotify_);
      throw std::system_error(error, std::generic_category(), "eventfd");
    }
  }

  ~InotifyWatcher() override {
    close(wake_);
    close(inotify_);
  }

  WatchResult watch_tree(const fs::path& top, const FolderFilter& enter) override {
    std::lock_guard lock(mutex_);
    const WatchResult result = watch_folder(top, true, enter);
    if (result != WatchResult::watching) return result;
    return watch_below(top, enter);
  }

  std::vector<FolderEvent> wait() override {
    std::vector<FolderEvent> events;
    while (events.empty()) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
        read_events(events);
        return events;
      }
      read_events(events);
    }
    return events;
  }

  void wake() override {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
  }

 private:
  struct Watch {
    fs::path folder;
    bool top = false;
    FolderFilter enter;  // empty: the folder alone
  };

  // Called with the lock held.
  WatchResult watch_folder(const fs::path& folder, bool top, const FolderFilter& enter) {
    const int wd = inotify_add_watch(inotify_, folder.c_str(), WATCH_MASK);
    if (wd < 0) return result_of(errno);
    // The same folder watched again gets its old number: the entry is
    // renewed, under the folder's present path.
    Watch& watch = watches_[wd];
    watch.folder = folder;
    watch.top = watch.top || top;
    watch.enter = enter;
    return WatchResult::watching;
  }

  // Watches the folders below `folder` that `enter` accepts. Called with the
  // lock held.
  WatchResult watch_below(const fs::path& folder, const FolderFilter& enter) {
    if (!enter) return WatchResult::watching;
    WatchResult first_failure = WatchResult::watching;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
      const fs::path& below = it->path();
      if (!enter(below)) continue;
      WatchResult result = watch_folder(below, false, enter);
      if (result == WatchResult::watching) result = watch_below(below, enter);
      if (result != WatchResult::watching && first_failure == WatchResult::watching)
        first_failure = result;
      if (result == WatchResult::limit_reached) return result;
    }
    return first_failure;
  }

  void read_events(std::vector<FolderEvent>& events) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = read(inotify_, buffer, sizeof buffer);
      if (got <= 0) return;  // EAGAIN: nothing more for now
      std::lock_guard lock(mutex_);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*event, events);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  // Called with the lock held.
  void handle(const inotify_event& event, std::vector<FolderEvent>& events) {
    if (event.mask & IN_Q_OVERFLOW) {
      events.push_back({FolderEvent::Kind::overflow, {}});
      return;
    }
    const auto found = watches_.find(event.wd);
    if (found == watches_.end()) return;
    if (event.mask & IN_IGNORED) {
      watches_.erase(found);
      return;
    }
    const Watch& watch = found->second;
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A folder below that moved is seen again where it lands (IN_MOVED_TO
      // there); only a tree's top matters here.
      if (watch.top) events.push_back({FolderEvent::Kind::watch_gone, watch.folder});
      return;
    }
    if (event.len == 0) return;
    const fs::path path = watch.folder / event.name;
    if (!(event.mask & IN_ISDIR)) {
      if (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
        events.push_back({FolderEvent::Kind::file_changed, path});
      else if (event.mask & IN_MODIFY)
        events.push_back({FolderEvent::Kind::file_writing, path});
      return;
    }
    if (!watch.enter || !watch.enter(path)) return;
    // Files may land in the new folder before its watch is set: the
    // receiver looks inside it.
    const FolderFilter enter = watch.enter;
    WatchResult result = watch_folder(path, false, enter);
    if (result == WatchResult::watching) result = watch_below(path, enter);
    if (result == WatchResult::missing) return;  // gone again already
    events.push_back({FolderEvent::Kind::folder_added, path});
    if (result != WatchResult::watching)
      events.push_back({FolderEvent::Kind::watch_failed, path, result});
  }

  int inotify_ = -1;
  int wake_ = -1;
  std::mutex mutex_;  // guards watches_
  std::unordered_map<int, Watch> watches_;
};

// The file systems' magic numbers (linux/magic.h and the file systems' own
// headers): NFS, SMB, CIFS, SMB2, Coda, AFS, 9p, Ceph.
const std::set<unsigned long> NETWORK_MAGICS = {0x6969,     0x517B,     0xFF534D42, 0xFE534D42,
                                                0x73757245, 0x5346414F, 0x01021997, 0x00C36400};
// FUSE serves network mounts (sshfs, rclone, s3fs) and local disks alike
// (ntfs-3g and exfat as "fuseblk"); only the mount table tells them apart.
constexpr unsigned long FUSE_MAGIC = 0x65735546;

// The mount table's escapes ("\040" for a blank) taken back.
std::string unescape_mount_field(const std::string& field) {
  std::string text;
  auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                       (field[i + 3] - '0')));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

// Whether the FUSE mount holding `folder` is "fuseblk", a local disk: the
// mount whose point is the longest leading part of the folder's path.
bool on_block_device_fuse(const fs::path& folder) {
  std::error_code ec;
  const std::string path = fs::weakly_canonical(folder, ec).string();
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, type, rest;
  size_t longest = 0;
  bool block = false;
  while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
    const std::string mount_point = unescape_mount_field(point);
    const bool holds =
        path == mount_point || mount_point == "/" || path.starts_with(mount_point + "/");
    if (!holds || mount_point.size() < longest) continue;
    longest = mount_point.size();
    block = type == "fuseblk";
  }
  return block;
}

}  // namespace

std::unique_ptr<FolderWatcher> make_folder_watcher() { return std::make_unique<InotifyWatcher>(); }

bool on_network_file_system(const fs::path& folder) {
  struct statfs info {};
  if (statfs(folder.c_str(), &info) != 0) return false;
  const auto type = static_cast<unsigned long>(info.f_type);
  if (type == FUSE_MAGIC) return !on_block_device_fuse(folder);
  return NETWORK_MAGICS.contains(type);
}

}  // namespace tarvimo::platform
