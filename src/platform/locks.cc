/*
 * Takes flock locks on lock files; a lock belongs to an open descriptor, and closing that frees
 * it. FileLock opens the file for each lock, and a busy acquire waits on inotify. KeptFileLock
 * keeps its descriptor across unlocks and retries after short sleeps. NamedMutex maps a name to a
 * file and polls FileLock::try_acquire. Releasing leaves the lock file in place;
 * try_acquire_existing and KeptFileLock also compare the locked file with the one now at the path.
 */
#include "platform/locks.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/env_paths.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/wait.h"

namespace tamrel::platform {

FileLock::~FileLock() {
  release();
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::release() {
  if (fd_ >= 0) {
    close(fd_);  // closing the only descriptor drops the flock
    fd_ = -1;
  }
}

FileLock FileLock::try_acquire(const std::filesystem::path& path, SysError* error) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = last_sys_error();
    return {};
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved before close, which may change errno. A lock held elsewhere arrives as kind busy,
    // which acquire takes as its cue to wait.
    SysError failure = last_sys_error();
    close(fd);
    if (error) *error = failure;
    return {};
  }
  if (error) *error = {};
  return FileLock(fd);
}

FileLock FileLock::acquire(const std::filesystem::path& path, const LockWait& wait,
                           SysError* error) {
  using Clock = std::chrono::steady_clock;
  SysError attempt;
  FileLock lock = try_acquire(path, &attempt);
  if (lock.held() || attempt.kind != ErrorKind::busy) {
    if (error) *error = attempt;
    return lock;
  }
  // The waiter keeps one descriptor and retries the lock on it: opening and closing the file on
  // every try would wake every other waiter, which would wake this one again.
  OwnedFd file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) {
    if (error) *error = last_sys_error();
    return {};
  }
  // Set up only once the lock is found busy: the common case never pays for it.
  std::optional<CancelEvent> stopped;
  // Declared after `stopped` and so destroyed first: its destructor waits out a callback running
  // in another thread, which would otherwise set an event that is gone.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wait.stop.stop_possible()) {
    stopped.emplace();
    on_stop.emplace(wait.stop, [&stopped] { stopped->set(); });
  }
  OwnedFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  for (;;) {
    if (wait.stop.stop_requested()) {
      if (error) *error = {ErrorKind::cancelled, ECANCELED};
      return {};
    }
    const auto now = Clock::now();
    if (now >= wait.deadline) {
      if (error) *error = {ErrorKind::timed_out, ETIMEDOUT};
      return {};
    }
    // Watched before the try, so a release between the try and the sleep still wakes it.
    if (watch.valid() && inotify_add_watch(watch.get(), path.c_str(), IN_CLOSE_WRITE) < 0) {
      // Without a watch the loop falls back to a try about every kLockPollInterval.
      watch.reset();
    }
    if (flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      if (error) *error = {};
      return FileLock(file.release());
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      if (error) *error = last_sys_error();
      return {};
    }
    // `recheck` bounds the sleep because some releases do not close a writable descriptor:
    // KeptFileLock::unlock keeps its own open, and try_acquire_existing opens read-only, so
    // neither raises IN_CLOSE_WRITE.
    auto sleep = std::min<Clock::duration>(wait.deadline - now, wait.recheck);
    if (!watch.valid()) sleep = std::min<Clock::duration>(sleep, kLockPollInterval);
    // Rounded up, so 0.3 ms left sleeps 1 ms instead of spinning on a wait of 0.
    const auto sleep_ms =
        std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(sleep).count(), INT_MAX);
    const WaitResult woke = wait_fd(watch.valid() ? watch.get() : -1, WaitFor::readable,
                                    static_cast<int>(sleep_ms), stopped ? &*stopped : nullptr);
    if (woke.outcome == WaitOutcome::ready) {
      // Read until empty; events left over would keep the descriptor readable and end the next
      // wait at once.
      char events[4096];
      while (read(watch.get(), events, sizeof events) > 0) {
      }
    } else if (woke.outcome == WaitOutcome::failed) {
      watch.reset();
      std::this_thread::sleep_for(kLockPollInterval);
    }
  }
}

FileLock FileLock::try_acquire_existing(const std::filesystem::path& path, LockMode mode,
                                        SysError* error) {
  // Opened without O_CREAT, so a missing file is an error and none is made; a read-only descriptor
  // is enough for flock.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (error) *error = last_sys_error();
    return {};
  }
  FileLock lock(fd);
  const int operation = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
  while (flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (error) *error = last_sys_error();
    return {};
  }
  // Whoever held it before may have removed the file meanwhile: a lock on a file no longer at
  // `path` marks nothing.
  struct stat held, named;
  // Inode numbers are unique only within one file system, so the device is compared too.
  if (fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    if (error) *error = sys_error_from_errno(ENOENT);
    return {};
  }
  if (error) *error = {};
  return lock;
}

KeptFileLock::~KeptFileLock() {
  close();
}

void KeptFileLock::close() {
  if (fd_ >= 0) ::close(fd_);  // drops the flock with it
  fd_ = -1;
  locked_ = false;
}

// A descriptor kept from an earlier call on the same path saves the open. The stop token and the
// deadline are looked at only after a busy try, so a deadline already past still allows one.
SysError KeptFileLock::lock(const std::filesystem::path& path, const LockWait& wait) {
  if (fd_ >= 0 && path != path_) close();
  // Holders keep the lock for microseconds: the first retries come soon, later ones less often.
  auto pause = std::chrono::microseconds(50);
  constexpr auto kLongestPause = std::chrono::microseconds(2000);
  for (;;) {
    if (fd_ < 0) {
      fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ < 0) return last_sys_error();
      path_ = path;
      struct stat opened;
      if (fstat(fd_, &opened) != 0) {
        const SysError failed = last_sys_error();
        close();
        return failed;
      }
      device_ = opened.st_dev;
      inode_ = opened.st_ino;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      // A lock file removed or replaced meanwhile locks out nobody who opens the path now: the
      // one at the path is opened instead.
      struct stat named;
      if (stat(path.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_) {
        locked_ = true;
        return {};
      }
      close();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return last_sys_error();
    if (wait.stop.stop_requested()) return {ErrorKind::cancelled, ECANCELED};
    if (std::chrono::steady_clock::now() >= wait.deadline) return {ErrorKind::timed_out, ETIMEDOUT};
    std::this_thread::sleep_for(pause);
    // Pauses run 50, 100, 200, 400, 800, 1600 and then 2000 microseconds.
    pause = std::min(pause * 2, kLongestPause);
  }
}

// The descriptor stays open for the next lock on this path; close drops it.
void KeptFileLock::unlock() {
  if (!locked_) return;
  while (flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
  locked_ = false;
}

std::filesystem::path NamedMutex::lock_path(std::string_view name) {
  std::string file(name);
  for (char& c : file) {
    // A separator would name a subfolder: a\b/c becomes a-b-c.lock, and names that differ only in
    // these characters share one lock.
    if (c == '\\' || c == '/') c = '-';
  }
  return runtime_dir() / "locks" / (file + ".lock");
}

NamedMutex NamedMutex::acquire(std::string_view name,
                               std::chrono::steady_clock::time_point deadline, SysError* error) {
  NamedMutex mutex;
  std::filesystem::path path;
  try {
    path = lock_path(name);
  } catch (const std::runtime_error&) {
    // A folder that cannot be worked out becomes an error code, and the mutex comes back not held.
    if (error) *error = sys_error_from_errno(EACCES);
    return mutex;
  }
  if (SysError made = create_private_directories(path.parent_path())) {
    if (error) *error = made;
    return mutex;
  }
  while (true) {
    SysError attempt;
    mutex.lock_ = FileLock::try_acquire(path, &attempt);
    if (mutex.held()) {
      if (error) *error = {};
      return mutex;
    }
    if (attempt.kind != ErrorKind::busy) {
      if (error) *error = attempt;
      return mutex;
    }
    // Checked after a try, so a past deadline still allows one. The sleep below is not cut to the
    // time left, so the time-out may come about one kLockPollInterval late.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (error) *error = {ErrorKind::timed_out, ETIMEDOUT};
      return mutex;
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

}  // namespace tamrel::platform
