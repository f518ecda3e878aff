// Cross-process exclusive locks: file locks and named mutexes.
// Both use flock on a fresh descriptor, so threads of one process exclude each other too, and a
// holder that dies releases its lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace tamrel::platform {

// How often a busy named mutex is tried again.
inline constexpr std::chrono::milliseconds kLockPollInterval{10};
// A waiter for a file lock is woken by the file watch when the holder lets go; this recheck only
// finds a release that the watch cannot see (a network file system, no watch to be had).
inline constexpr std::chrono::milliseconds kLockRecheckInterval{200};

struct LockWait {
  std::chrono::steady_clock::time_point deadline;
  std::stop_token stop;
  std::chrono::milliseconds recheck = kLockRecheckInterval;
};
// The longest wait for a named mutex.
inline constexpr std::chrono::milliseconds kNamedMutexWait{30000};

// An exclusive lock on a file, released on destruction.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // One attempt: opens (creating, mode 0600) `path` and locks it without waiting. A lock held
  // elsewhere gives kind `busy`; the caller decides whether to retry.
  static FileLock try_acquire(const std::filesystem::path& path, SysError* error = nullptr);
  // Tries, and while the lock is busy sleeps until someone closes the file (a holder lets go by
  // closing it, also when it dies), the stop is requested (kind `cancelled`) or the deadline
  // passes (kind `timed_out`). Other failures end the wait at once.
  static FileLock acquire(const std::filesystem::path& path, const LockWait& wait,
                          SysError* error = nullptr);

  enum class LockMode { shared, exclusive };
  // The same on a file that must already exist (it is never created), for marking a file as
  // in use: shared holders coexist, and an exclusive holder shuts out everyone. Kind
  // `not_found` when the file is gone, including when it was removed by the previous holder
  // after this call opened it.
  static FileLock try_acquire_existing(const std::filesystem::path& path, LockMode mode,
                                       SysError* error = nullptr);

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// An exclusive lock on a file kept open between uses, for a path that locks often: a lock and an
// unlock cost one call each, with no open or close. A holder that dies releases it. A busy lock
// is tried again at short intervals (its holders keep it for moments); a waiter in
// FileLock::acquire on the same file notices a release here only at its recheck, since nothing
// is closed.
class KeptFileLock {
 public:
  KeptFileLock() = default;
  ~KeptFileLock();
  KeptFileLock(const KeptFileLock&) = delete;
  KeptFileLock& operator=(const KeptFileLock&) = delete;

  // Opens (creating, mode 0600) `path` unless it is the one open, and locks it; a busy lock is
  // tried until the deadline (kind `timed_out`) or the stop (kind `cancelled`). A lock file
  // removed or replaced since it was opened is opened anew.
  [[nodiscard]] SysError lock(const std::filesystem::path& path, const LockWait& wait);
  void unlock();

 private:
  void close();

  int fd_ = -1;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool locked_ = false;
};

// A mutex named across the user's processes: a lock file runtime_dir()/locks/<name>.lock, with
// "\" and "/" in the name written as "-".
class NamedMutex {
 public:
  NamedMutex() = default;

  // Polls every kLockPollInterval until the mutex is held or `deadline` passes. A failure to
  // create the lock file ends the wait at once; `error` then holds it (kind `timed_out` on
  // time-out).
  static NamedMutex acquire(std::string_view name, std::chrono::steady_clock::time_point deadline,
                            SysError* error = nullptr);
  static std::filesystem::path lock_path(std::string_view name);

  bool held() const { return lock_.held(); }
  void release() { lock_.release(); }

 private:
  FileLock lock_;
};

}  // namespace tamrel::platform
