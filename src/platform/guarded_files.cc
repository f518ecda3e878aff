/*
 * Writes files through descriptors that are checked after opening, so the check and the write
 * concern the same file even if its name is swapped meanwhile. Appending, truncating and
 * overwriting all enter through open_single_link; the two folder functions work on paths instead.
 * Errors travel in errno until they become a SysError, so the code is taken before a close that
 * could change it.
 */
#include "platform/guarded_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace tamrel::platform {

namespace fs = std::filesystem;

namespace {

// Opens without following a final link and checks what was opened: a regular file with one
// name. -1 with errno set otherwise.
int open_single_link(const fs::path& path, int flags, mode_t mode) {
  // O_NOFOLLOW makes the open fail with ELOOP when the last element is a link; the folders before
  // it are resolved as usual.
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = EACCES;
    return -1;
  }
  return fd;
}

// A link at the last element is a refusal like any other file that is not plain.
SysError open_refusal() {
  // Other codes pass unchanged, so a missing file still reads as ENOENT.
  return sys_error_from_errno(errno == ELOOP ? EACCES : errno);
}

FileIdentity identity_of_open(const struct stat& st) {
  FileIdentity identity;
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.mode = st.st_mode;
  identity.owner = st.st_uid;
  identity.links = st.st_nlink;
  identity.size = st.st_size;
  return identity;
}

}  // namespace

bool is_closed_directory(const fs::path& dir) {
  struct stat st;
  // lstat describes a link itself, so a link to a folder fails the S_ISDIR test below.
  if (lstat(dir.c_str(), &st) != 0) return false;
  // Mode 0755 passes; 0775 fails on its group write bit.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

SysError create_closed_directories(const fs::path& dir) {
  fs::path built;
  // Goes down one element at a time: "/a/b" tries "/", "/a", then "/a/b". Elements that exist give
  // EEXIST and keep their mode.
  for (const auto& part : dir) {
    built /= part;
    if (mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) return last_sys_error();
  }
  return {};
}

SysError append_line_single_link(const fs::path& path, std::string_view line) {
  const int fd = open_single_link(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return last_sys_error();
  // Joined first, since with two writes another appender's line could land between the text and
  // its line feed.
  std::string whole(line);
  whole.push_back('\n');
  const ssize_t written = write(fd, whole.data(), whole.size());
  const int code = written < 0 ? errno : 0;
  close(fd);
  if (written < 0) return sys_error_from_errno(code);
  // A short write is reported as EIO, but the part that was written stays in the file.
  if (static_cast<size_t>(written) != whole.size()) return sys_error_from_errno(EIO);
  return {};
}

SysError truncate_single_link(const fs::path& path) {
  // O_TRUNC is left out on purpose: it would empty the file before the checks on it had run.
  const int fd = open_single_link(path, O_WRONLY, 0);
  if (fd < 0) return last_sys_error();
  const int code = ftruncate(fd, 0) != 0 ? errno : 0;
  close(fd);
  return code ? sys_error_from_errno(code) : SysError{};
}

SysError overwrite_single_link_file(
    const fs::path& from, const fs::path& to,
    const std::function<bool(const FileIdentity& from, const FileIdentity& to)>& accept,
    std::string& bytes) {
  bytes.clear();
  const int in = open_single_link(from, O_RDONLY, 0);
  if (in < 0) return open_refusal();
  const int out = open_single_link(to, O_WRONLY, 0);
  if (out < 0) {
    const SysError error = open_refusal();
    close(in);
    return error;
  }
  struct stat in_st, out_st;
  SysError result;
  if (fstat(in, &in_st) != 0 || fstat(out, &out_st) != 0) {
    result = last_sys_error();
  } else if (!accept(identity_of_open(in_st), identity_of_open(out_st))) {
    result = sys_error_from_errno(ECANCELED);
  } else {
    char buffer[65536];
    // The whole source is read before the target is truncated, so a read error leaves the target
    // as it was.
    while (true) {
      const ssize_t got = read(in, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result = last_sys_error();
        break;
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (result.ok() && ftruncate(out, 0) != 0) result = last_sys_error();
    std::string_view rest = bytes;
    while (result.ok() && !rest.empty()) {
      const ssize_t put = write(out, rest.data(), rest.size());
      if (put < 0 && errno == EINTR) continue;
      // A write of 0 bytes would repeat without end, so it ends the loop as EIO.
      if (put <= 0) {
        result = put < 0 ? last_sys_error() : sys_error_from_errno(EIO);
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
  }
  close(in);
  close(out);
  return result;
}

}  // namespace tamrel::platform
