// Marks a file or folder immutable for the life of a test, so that even root cannot delete it:
// the way tests make a removal fail when they run as root. Needs a file system and privileges
// that support the flag; `supported()` tells the test to skip otherwise.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace tamrel::testing {

class ScopedImmutable {
 public:
  explicit ScopedImmutable(const std::filesystem::path& path) : path_(path) { set(true); }
  ~ScopedImmutable() {
    if (applied_) set(false);
  }
  ScopedImmutable(const ScopedImmutable&) = delete;
  ScopedImmutable& operator=(const ScopedImmutable&) = delete;
  bool supported() const { return applied_; }

 private:
  void set(bool on) {
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) applied_ = on;
    }
    close(fd);
  }

  std::filesystem::path path_;
  bool applied_ = false;
};

}  // namespace tamrel::testing
