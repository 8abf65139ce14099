// What the operating system does differently about watching folders: a
// FolderWatcher reports files written or moved in, folders created or moved
// in, watched folders that went away, and lost events. Linux watches each
// folder with inotify; Windows watches a whole tree with
// ReadDirectoryChangesW on a thread of the watcher's own.
//
// Thread-safe: watch_tree and wake may be called from any thread; one
// thread at a time calls wait.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvimo::platform {

enum class WatchResult {
  watching,
  limit_reached,  // the system's limit of watches is used up
  missing,        // the folder does not exist or is no folder
  failed,         // any other refusal (permissions, ...)
};

struct FolderEvent {
  enum class Kind {
    file_changed,  // a file was written and closed, created by a move, or renamed
    file_writing,  // a file is being written and is still open (Linux only)
    folder_added,  // a folder appeared below a watched one; it is watched already
    watch_failed,  // a folder that appeared could not be watched (`result` says why)
    watch_gone,    // a watched tree's top folder was deleted, moved or unplugged
    overflow,      // events were lost: every tree must be looked at again
  };
  Kind kind = Kind::file_changed;
  std::filesystem::path path;                  // empty for overflow
  WatchResult result = WatchResult::watching;  // why, for watch_failed
};

// Which folders below a tree's top folder are watched too.
using FolderFilter = std::function<bool(const std::filesystem::path& folder)>;

class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;

  // Watches `top` and, when `enter` is given, every folder below it that
  // `enter` accepts, now and as they appear (a refused folder is not
  // entered). Watching a tree again renews its watches (after an overflow
  // or when its top came back). Returns the result for `top`, or the first
  // failure below it: the tree is then watched only in part.
  virtual WatchResult watch_tree(const std::filesystem::path& top, const FolderFilter& enter) = 0;

  // Blocks until there are events, or wake() was called, and returns them
  // (none after a bare wake). Never returns without cause.
  virtual std::vector<FolderEvent> wait() = 0;

  // Makes the current or the next wait return.
  virtual void wake() = 0;
};

// The system's watcher. Throws std::system_error when the system gives
// none (inotify instances used up).
std::unique_ptr<FolderWatcher> make_folder_watcher();

// Whether `folder` lies on a network file system (NFS, SMB/CIFS, sshfs and
// the like), whose changes made by other machines send no events.
bool on_network_file_system(const std::filesystem::path& folder);

}  // namespace tarvimo::platform
