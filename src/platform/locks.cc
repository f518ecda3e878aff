#include "platform/locks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/env_paths.h"
#include "platform/files.h"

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
    SysError failure = last_sys_error();
    close(fd);
    if (error) *error = failure;
    return {};
  }
  if (error) *error = {};
  return FileLock(fd);
}

FileLock FileLock::try_acquire_existing(const std::filesystem::path& path, LockMode mode,
                                        SysError* error) {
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
  if (fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    if (error) *error = sys_error_from_errno(ENOENT);
    return {};
  }
  if (error) *error = {};
  return lock;
}

std::filesystem::path NamedMutex::lock_path(std::string_view name) {
  std::string file(name);
  for (char& c : file) {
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
    if (std::chrono::steady_clock::now() >= deadline) {
      if (error) *error = {ErrorKind::timed_out, ETIMEDOUT};
      return mutex;
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

}  // namespace tamrel::platform
