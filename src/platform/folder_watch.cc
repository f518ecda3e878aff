/*
 * Turns inotify events into simple answers about a folder, a folder tree or a single file. A
 * folder watch maps each watch descriptor to its path, which lets it extend itself to sub-folders
 * that appear later; waiting blocks until the descriptor is readable and then empties the queue.
 * The single-file watch never blocks: it reads what is queued and, once its answers can no longer
 * be relied on, closes its descriptor and reports a change from then on. Both opens hand over the
 * descriptor only after the first watch was added, so a valid object has started watching.
 */
#include "platform/folder_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

namespace tamrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kChangeMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

// The watch follows the inode, not the name. IN_ATTRIB also reports a changed link count, so
// removing the name shows even while some process keeps the file open.
constexpr uint32_t kFileChangeMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

FolderWatch FolderWatch::open(const fs::path& path, FolderWatchOptions options, SysError* error) {
  FolderWatch watch;
  OwnedFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) {
    if (error) *error = last_sys_error();
    return watch;
  }
  // A link to a folder is accepted here, unlike in add_tree, while a path that is not a folder
  // fails through IN_ONLYDIR.
  int wd = inotify_add_watch(fd.get(), path.c_str(), kChangeMask | IN_ONLYDIR);
  if (wd < 0) {
    if (error) *error = last_sys_error();
    return watch;
  }
  // Must come before the walk below, because add_tree adds its watches through fd_.
  watch.fd_ = std::move(fd);
  watch.recursive_ = options.recursive;
  watch.folders_[wd] = path;
  if (watch.recursive_) {
    std::error_code ignored;
    for (fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ignored);
         !ignored && it != fs::directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) watch.add_tree(it->path());
    }
  }
  if (error) *error = {};
  return watch;
}

// Sub-folders are watched best effort: one that vanished or exceeds the watch limit is
// skipped, and its changes show only through its parent.
void FolderWatch::add_tree(const fs::path& folder) {
  // The watch is added before the listing, so a sub-folder created meanwhile shows up in the
  // listing, as an event, or both. Adding it twice is harmless: inotify returns the same
  // descriptor for the same inode and the map entry is just rewritten.
  int wd = inotify_add_watch(fd_.get(), folder.c_str(), kChangeMask | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) return;
  folders_[wd] = folder;
  std::error_code ignored;
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ignored);
       !ignored && it != fs::directory_iterator(); it.increment(ignored)) {
    // Skipping links keeps the recursion inside the tree and free of cycles.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) add_tree(it->path());
  }
}

// Reads until the queue is empty (EAGAIN) and folds all events into one result. Overflow is only
// noted along the way, so the events that did arrive still update the folder map.
FolderWatchResult FolderWatch::drain() {
  alignas(inotify_event) char buffer[16384];
  bool overflow = false;
  for (;;) {
    ssize_t n = read(fd_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return {FolderWatchOutcome::failed, errno};
    }
    if (n == 0) break;
    // Records vary in length: a 16-byte header followed by event.len bytes of padded name, so a
    // name field of 16 bytes advances the offset by 32.
    for (ssize_t offset = 0; offset < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      const char* name = buffer + offset + sizeof(inotify_event);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & IN_Q_OVERFLOW) overflow = true;
      // The kernel has dropped this watch, so its descriptor no longer stands for a path.
      if (event.mask & IN_IGNORED) folders_.erase(event.wd);
      // The whole new tree is walked, as folders may have been made inside it before its watch
      // existed. For a folder moved within the tree, this also replaces the old paths in the map.
      if (recursive_ && (event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) &&
          event.len > 0) {
        auto parent = folders_.find(event.wd);
        if (parent != folders_.end()) add_tree(parent->second / std::string(name));
      }
    }
  }
  return {overflow ? FolderWatchOutcome::overflow : FolderWatchOutcome::changed, 0};
}

// The deadline is checked before the descriptor, so a call made after it leaves pending events
// queued for a later wait.
FolderWatchResult FolderWatch::wait(std::chrono::steady_clock::time_point deadline,
                                    const CancelEvent* cancel) {
  using Clock = std::chrono::steady_clock;
  if (!valid()) return {FolderWatchOutcome::failed, EBADF};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {FolderWatchOutcome::timed_out, 0};
    // A remainder under a millisecond still waits one, so the loop never spins.
    int wait_ms = left.count() < 1 ? 1 : static_cast<int>(left.count());
    WaitResult result = wait_fd(fd_.get(), WaitFor::readable, wait_ms, cancel);
    switch (result.outcome) {
      case WaitOutcome::ready:
        return drain();
      case WaitOutcome::cancelled:
        return {FolderWatchOutcome::cancelled, 0};
      case WaitOutcome::failed:
        return {FolderWatchOutcome::failed, result.error.code};
      // Leaves only the switch; the top of the loop compares the clock with the deadline again and
      // decides.
      case WaitOutcome::timed_out:
        break;
    }
  }
}

FileChangeWatch FileChangeWatch::open(const fs::path& path, SysError* error) {
  FileChangeWatch watch;
  OwnedFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid() || inotify_add_watch(fd.get(), path.c_str(), kFileChangeMask) < 0) {
    if (error) *error = last_sys_error();
    return watch;
  }
  watch.fd_ = std::move(fd);
  if (error) *error = {};
  return watch;
}

// Empties the queue, so the next call reports only newer changes. An empty queue is the one way to
// answer false; after fd_ is reset, the caller has to open a new watch to get that answer again.
bool FileChangeWatch::changed() {
  if (!valid()) return true;
  alignas(inotify_event) char buffer[4096];
  bool came = false;
  for (;;) {
    const ssize_t n = read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return came;
    if (n <= 0) {
      // Nothing more can be told: every later call answers changed.
      fd_.reset();
      return true;
    }
    came = true;
    for (ssize_t offset = 0; offset < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      // The file went (its watch with it) or notices were lost.
      if (event.mask & (IN_IGNORED | IN_Q_OVERFLOW)) fd_.reset();
    }
    // Has to stand before the next read, since the loop above may have closed the descriptor.
    if (!valid()) return true;
  }
}

}  // namespace tamrel::platform
