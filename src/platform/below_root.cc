/*
 * Works on paths below a root by walking down one folder handle at a time instead of handing whole
 * paths to the system. split_relative first refuses paths that could climb, open_folders then
 * opens each level relative to the one before, and the final operation acts on the last name
 * inside the parent handle. Because handles and not paths carry the position, renaming or
 * replacing a folder during a call cannot redirect the later steps. New operations should go
 * through open_parent or open_folders to keep this.
 */
#include "platform/below_root.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process.h"
#include "platform/random.h"

namespace tamrel::platform {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW makes opening a link fail instead of entering its target, and O_DIRECTORY refuses
// anything that is not a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names of a relative path; ".", ".." and an absolute path are refused, so the walk can
// only go down.
bool split_relative(const fs::path& relative, std::vector<std::string>& names) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing "/"
    if (name == "." || name == "..") return false;
    names.push_back(name);
  }
  // True guarantees at least one name, which open_parent relies on when it takes the last one.
  return !names.empty();
}

// Why a level could not be opened as a folder: a link or a file there is a refusal.
SysError folder_open_error(int code) {
  // Other codes pass unchanged, so a missing level still comes out as ENOENT.
  return sys_error_from_errno(code == ELOOP || code == ENOTDIR ? EACCES : code);
}

// Opens the folders of names[0 .. count) below the root, each without following a link;
// `create` makes the missing ones.
SysError open_folders(const fs::path& root, const std::vector<std::string>& names,
                      std::size_t count, bool create, OwnedFd& folder) {
  // Opened without O_NOFOLLOW, since the root itself may be a link. With a count of 0 this handle
  // is the result.
  OwnedFd current(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return last_sys_error();
  for (std::size_t i = 0; i < count; ++i) {
    int next = openat(current.get(), names[i].c_str(), kFolderFlags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means someone else made the name in the meantime. The second open then decides
      // whether it is a real folder or a refusal.
      if (mkdirat(current.get(), names[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return last_sys_error();
      }
      next = openat(current.get(), names[i].c_str(), kFolderFlags);
    }
    if (next < 0) return folder_open_error(errno);
    current = OwnedFd(next);
  }
  // The caller's handle is set only once the whole walk has succeeded.
  folder = std::move(current);
  return {};
}

// The parent folder of the last name, opened.
SysError open_parent(const fs::path& root, const fs::path& relative, bool create, OwnedFd& parent,
                     std::string& last) {
  std::vector<std::string> names;
  if (!split_relative(relative, names)) return sys_error_from_errno(EINVAL);
  last = names.back();
  // For "s/t/f.txt" this opens s and then t, and hands back "f.txt" as the last name, untouched.
  return open_folders(root, names, names.size() - 1, create, parent);
}

// Turns 16 random bytes into 32 hex digits, high half first: 0xAF becomes "af". An empty string
// means that no random bytes were available.
std::string temp_suffix() {
  unsigned char bytes[16];
  if (os_random_bytes(bytes, sizeof bytes) != 0) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out = ".tmp.";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Returns 0 or an errno value. A short write continues from where it stopped, and an interrupted
// one is repeated.
int write_all_fd(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}

}  // namespace

SysError inspect_below(const fs::path& root, const fs::path& relative, BelowEntry& entry) {
  entry = {};
  std::vector<std::string> names;
  if (!split_relative(relative, names)) return sys_error_from_errno(EINVAL);
  OwnedFd current(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return last_sys_error();
  fs::path at;
  for (std::size_t i = 0; i < names.size(); ++i) {
    at /= names[i];
    // Recorded before the lookup, so a missing level is reported with its path as well.
    entry.at = at;
    struct stat info {};
    if (fstatat(current.get(), names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return last_sys_error();
    }
    if (S_ISLNK(info.st_mode)) {
      entry.kind = BelowKind::link;
      std::string target(4096, '\0');
      const ssize_t got = readlinkat(current.get(), names[i].c_str(), target.data(), target.size());
      // readlinkat adds no terminating zero, so the returned length sets the end; a target longer
      // than 4096 bytes is cut there.
      if (got > 0) entry.link_target = target.substr(0, static_cast<std::size_t>(got));
      return {};
    }
    if (S_ISREG(info.st_mode)) {
      entry.kind = BelowKind::file;
      entry.size = static_cast<std::uint64_t>(info.st_size);
      return {};
    }
    if (!S_ISDIR(info.st_mode)) {
      entry.kind = BelowKind::other;
      return {};
    }
    if (i + 1 == names.size()) {
      entry.kind = BelowKind::folder;
      return {};
    }
    // The name may have become a link since it was looked at; the flags turn that into an error
    // instead of following it.
    const int next = openat(current.get(), names[i].c_str(), kFolderFlags);
    if (next < 0) return folder_open_error(errno);
    current = OwnedFd(next);
  }
  // Not reached in practice: there is at least one name, and the round for the last one returns in
  // each branch.
  return {};
}

SysError read_file_below(const fs::path& root, const fs::path& relative, std::string& bytes) {
  bytes.clear();
  OwnedFd parent;
  std::string last;
  if (SysError error = open_parent(root, relative, false, parent, last)) return error;
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the type check
  // below then refuses it.
  OwnedFd file(openat(parent.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return folder_open_error(errno);
  struct stat info {};
  // Asks the open handle, not the name, so the file checked is the file read.
  if (fstat(file.get(), &info) != 0) return last_sys_error();
  if (!S_ISREG(info.st_mode)) return sys_error_from_errno(EACCES);
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_sys_error();
    }
    if (got == 0) return {};
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

SysError write_file_below(const fs::path& root, const fs::path& relative, const std::string& bytes,
                          const std::string& temp_name) {
  // The temporary file has to sit in the target's own folder, so its name may not contain a path.
  if (temp_name.find('/') != std::string::npos || temp_name == "." || temp_name == "..") {
    return sys_error_from_errno(EINVAL);
  }
  OwnedFd parent;
  std::string last;
  if (SysError error = open_parent(root, relative, true, parent, last)) return error;
  const std::string suffix = temp_name.empty() ? temp_suffix() : std::string();
  if (temp_name.empty() && suffix.empty()) return sys_error_from_errno(EIO);
  const std::string temp = temp_name.empty() ? last + suffix : temp_name;
  // O_EXCL fails if the name is already taken. That returns before the cleanup below, so a file
  // that was there already is not deleted.
  OwnedFd out(openat(parent.get(), temp.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return last_sys_error();
  // The mode given at creation is reduced by the umask, for example to 0600 under 077; this sets
  // 0644 regardless.
  int code = fchmod(out.get(), 0644) != 0 ? errno : 0;
  if (!code) code = write_all_fd(out.get(), bytes);
  // Flushed before the rename, so that after a crash the final name does not stand for content
  // that never reached the disk.
  if (!code && fsync(out.get()) != 0) code = errno;
  out.reset();
  // The rename replaces whatever stands under the name, a link included, never its target.
  if (!code && renameat(parent.get(), temp.c_str(), parent.get(), last.c_str()) != 0) code = errno;
  if (code) {
    unlinkat(parent.get(), temp.c_str(), 0);
    return sys_error_from_errno(code);
  }
  // Flushes the folder entry changed by the rename. The new file is already in place, so the
  // outcome does not depend on it.
  fsync(parent.get());
  return {};
}

SysError create_folders_below(const fs::path& root, const fs::path& relative) {
  std::vector<std::string> names;
  if (!split_relative(relative, names)) return sys_error_from_errno(EINVAL);
  OwnedFd folder;
  // Passes the full count, unlike open_parent, so the last name is created as a folder too.
  return open_folders(root, names, names.size(), true, folder);
}

SysError remove_file_below(const fs::path& root, const fs::path& relative) {
  OwnedFd parent;
  std::string last;
  if (SysError error = open_parent(root, relative, false, parent, last)) return error;
  struct stat info {};
  if (fstatat(parent.get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_sys_error();
  // Checked explicitly because systems differ in the error unlinkat gives for a folder.
  if (S_ISDIR(info.st_mode)) return sys_error_from_errno(EISDIR);
  if (unlinkat(parent.get(), last.c_str(), 0) != 0) return last_sys_error();
  return {};
}

SysError remove_empty_folder_below(const fs::path& root, const fs::path& relative) {
  OwnedFd parent;
  std::string last;
  if (SysError error = open_parent(root, relative, false, parent, last)) return error;
  struct stat info {};
  if (fstatat(parent.get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_sys_error();
  // A link or file as the last name gives ENOTDIR, while one on the way there gives EACCES.
  if (!S_ISDIR(info.st_mode)) return sys_error_from_errno(ENOTDIR);
  if (unlinkat(parent.get(), last.c_str(), AT_REMOVEDIR) != 0) return last_sys_error();
  return {};
}

SysError list_folder_below(const fs::path& root, const fs::path& relative,
                           std::vector<std::string>& names) {
  names.clear();
  std::vector<std::string> parts;
  // split_relative refuses both spellings of the root, so they skip it and leave the list of parts
  // empty.
  const bool root_itself = relative.empty() || relative == ".";
  if (!root_itself && !split_relative(relative, parts)) return sys_error_from_errno(EINVAL);
  OwnedFd folder;
  if (SysError error = open_folders(root, parts, parts.size(), false, folder)) return error;
  DIR* dir = fdopendir(folder.get());
  if (dir == nullptr) return last_sys_error();
  // From here the directory stream owns the descriptor and closedir closes it; keeping it in the
  // handle as well would close it twice.
  folder.release();
  SysError result;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = last_sys_error();
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir gives no fixed order. After a read error the names collected so far are still sorted
  // and returned along with the error.
  std::sort(names.begin(), names.end());
  return result;
}

}  // namespace tamrel::platform
