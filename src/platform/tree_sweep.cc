/*
 * Walks a folder tree depth first, offers each regular file to the chooser, unlinks the chosen
 * ones and reports each outcome. Below the root, entries are reached by name relative to an open
 * folder descriptor, so swapping a parent folder for a link does not redirect the walk. A failed
 * removal is only reported, while a failure to read a folder or an entry's status ends the whole
 * walk.
 */
#include "platform/tree_sweep.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tamrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAdvanceOperation = "recursive_directory_iterator::operator++";
constexpr const char* kStatusOperation = "directory_entry::status";

class DirStream {
 public:
  // fdopendir takes over the descriptor only on success, after which closedir closes it; on
  // failure it is closed here.
  explicit DirStream(int fd) : dir_(fdopendir(fd)) {
    if (dir_ == nullptr) close(fd);
  }
  ~DirStream() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Folders that vanished or were replaced by a link or a file are passed over, not errors.
bool is_gone_or_swapped(int code) {
  return code == ENOENT || code == ELOOP || code == ENOTDIR;
}

// Takes over `fd`. One descriptor stays open per level, so files in root/a/b are handled with
// three open.
std::optional<SweepWalkError> sweep_folder(int fd, const fs::path& path, const SweepChooser& choose,
                                           const SweepRemoved& removed) {
  DirStream dir(fd);
  if (dir.get() == nullptr) return SweepWalkError{kAdvanceOperation, path, last_sys_error()};
  const int dir_fd = dirfd(dir.get());
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared on each pass, tells
    // them apart.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return SweepWalkError{kAdvanceOperation, path, last_sys_error()};
      return std::nullopt;
    }
    const std::string name = entry->d_name;
    // Following "." would reopen the same folder without end.
    if (name == "." || name == "..") continue;
    const fs::path entry_path = path / name;
    struct stat info {};
    // Links are not followed, so they match neither branch below and stay.
    if (fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return SweepWalkError{kStatusOperation, entry_path, last_sys_error()};
    }
    if (S_ISDIR(info.st_mode)) {
      const int child =
          openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (is_gone_or_swapped(errno)) continue;
        return SweepWalkError{kAdvanceOperation, entry_path, last_sys_error()};
      }
      if (auto error = sweep_folder(child, entry_path, choose, removed)) return error;
    } else if (S_ISREG(info.st_mode)) {
      // The last value is true when any execute bit is set: 0755 gives true, 0644 false.
      const SweptFile file{entry_path, name, (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0};
      if (!choose(file)) continue;
      // Whatever stands under the name now is what goes: a link is removed itself, a folder
      // refuses (EISDIR), and nothing outside this folder is touched.
      const SysError error = unlinkat(dir_fd, name.c_str(), 0) == 0 ? SysError{} : last_sys_error();
      removed(file, error);
    }
  }
}

}  // namespace

std::optional<SweepWalkError> sweep_tree_files(const fs::path& root, const SweepChooser& choose,
                                               const SweepRemoved& removed) {
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A root that cannot be opened, for whatever reason, counts as nothing to sweep. Unlike the
  // folders below, the root itself may be a link.
  if (fd < 0) return std::nullopt;
  return sweep_folder(fd, root, choose, removed);
}

}  // namespace tamrel::platform
