/*
 * Reads, publishes, appends, copies and moves files through POSIX calls, and reports failures as a
 * SysError built from errno. Publishing writes a new file beside the target and renames it over
 * the target, while an append goes out as a single write, normally under a short flock turn. The
 * readers check the file type on the open descriptor, so the check and the reads concern the same
 * file. FileIdentity snapshots let callers notice later that a path was replaced or its file
 * changed.
 */
#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/append_file.h"
#include "platform/chunked_read.h"
#include "platform/file_copy.h"
#include "platform/random.h"
#include "platform/testing_overrides.h"

namespace tamrel::platform {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor and closes it at the end of the scope; copying is barred so that it is
// closed once. It may hold the -1 of a failed open, so callers test get() first. In "return errno"
// the value is read before this destructor runs, so its close cannot alter the reported code.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a close error can be reported.
  int release_and_close() {
    int result = close(fd_);
    // Forgotten even when close failed: Linux has released the number by then, and a second close
    // could hit a descriptor opened since.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// 2 s and 5 ns give 2000000005. The cast comes before the multiplication so that it is done in 64
// bits.
std::int64_t nanoseconds_of(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The link flag can be set only when the caller used lstat or a no-follow fstatat; stat reports
// the link's target instead.
FileIdentity identity_of(const struct stat& info) {
  return FileIdentity{info.st_dev,
                      info.st_ino,
                      info.st_mode,
                      info.st_uid,
                      info.st_nlink,
                      info.st_size,
                      S_ISLNK(info.st_mode),
                      nanoseconds_of(info.st_mtim),
                      nanoseconds_of(info.st_ctim)};
}

}  // namespace

bool FileIdentity::is_regular() const {
  return S_ISREG(mode);
}

// Device and inode tell which file it is; size and times tell whether it changed. The change time
// also moves on a chmod or a rename, so those make a new version too, and it catches a write whose
// modification time was set back.
bool FileIdentity::same_version(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified_ns == other.modified_ns && changed_ns == other.changed_ns;
}

namespace {

// Returns 0 or an errno. A short write goes on with the rest: if 4 of 10 bytes are taken, the next
// call offers the remaining 6.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

// A bare file name has an empty parent, which open would refuse, so the current folder is named
// explicitly.
fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Failures are ignored: the entry has already changed by then, and only its survival of a crash is
// at stake.
void sync_folder(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Sixteen random bytes become 32 hex digits, high half first: 0xA7 gives "a7". Without random
// bytes, the process id and the time in seconds serve instead; that may repeat, and publish_file's
// exclusive open then fails rather than sharing a temp file.
std::string temp_suffix() {
  unsigned char bytes[16];
  static const char digits[] = "0123456789abcdef";
  std::string text;
  if (os_random_bytes(bytes, sizeof bytes) != 0) {
    text = std::to_string(getpid()) + "-" + std::to_string(::time(nullptr));
    return text;
  }
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Moves a file where rename cannot, returning 0 or an errno. The source is unlinked last, after
// the copy has been flushed and closed without error, so a failure before that leaves the source
// in place.
int copy_then_remove(const fs::path& from, const fs::path& to) {
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return errno;
  struct stat info;
  if (fstat(in.get(), &info) != 0) return errno;
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
              info.st_mode & 07777));
  if (out.get() < 0) return errno;
  char buffer[65536];
  while (true) {
    ssize_t got = read(in.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    if (int code = write_all(out.get(), std::string_view(buffer, static_cast<size_t>(got))))
      return code;
  }
  if (fsync(out.get()) != 0) return errno;
  if (out.release_and_close() != 0) return errno;
  if (unlink(from.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

// Readers of the target see either the old content or the whole new one, since only the rename
// touches that name. The first error is kept in `code`, later steps are skipped, and the temp file
// is removed.
SysError publish_file(const fs::path& target, std::string_view bytes,
                      const PublishOptions& options) {
  fs::path dir = folder_of(target);
  // Placed in the target's own folder because rename works only within one filesystem. With a
  // fixed temp_name, a file left under that name makes the exclusive open fail with EEXIST.
  fs::path temp =
      dir / (options.temp_name.empty() ? target.filename().string() + ".tmp." + temp_suffix()
                                       : options.temp_name);
  mode_t mode = options.mode;
  struct stat old;
  bool had_old = stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // An existing file's mode wins over the option: replacing a 0640 file with options.mode 0600
  // asks for 0640.
  if (had_old) mode = old.st_mode & 07777;

  Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return last_sys_error();
  int code = 0;
  // The mode given at open is cut by the umask; set it exactly.
  if (fchmod(fd.get(), mode) != 0) code = errno;
  // Only done as root, whose new file would otherwise take the target away from its owner.
  if (!code && had_old && geteuid() == 0 && fchown(fd.get(), old.st_uid, old.st_gid) != 0)
    code = errno;
  if (!code) code = write_all(fd.get(), bytes);
  // Must come before the rename, or a crash could leave the target's name on a file whose bytes
  // never reached the disk.
  if (!code && options.durable && fsync(fd.get()) != 0) code = errno;
  struct stat written {};
  if (!code && options.published && fstat(fd.get(), &written) != 0) code = errno;
  // Closed even after an error, but a close failure is reported only when nothing failed earlier.
  if (fd.release_and_close() != 0 && !code) code = errno;
  if (!code && rename(temp.c_str(), target.c_str()) != 0) code = errno;
  if (code) {
    unlink(temp.c_str());
    return sys_error_from_errno(code);
  }
  if (options.published) {
    // The rename changed the change time; the path is looked at again for it.
    struct stat now;
    *options.published = {};
    if (stat(target.c_str(), &now) == 0 && now.st_dev == written.st_dev &&
        now.st_ino == written.st_ino) {
      *options.published = identity_of(now);
    }
  }
  // Follows the rename, because the changed folder entry is what has to be flushed.
  if (options.durable) sync_folder(dir);
  return {};
}

// An existing file or link makes the open fail, and that return comes before the unlink, so only a
// file created here is ever removed.
SysError write_new_private_file(const fs::path& path, std::string_view bytes) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return last_sys_error();
  int code = write_all(fd.get(), bytes);
  if (fd.release_and_close() != 0 && !code) code = errno;
  if (code) {
    unlink(path.c_str());
    return sys_error_from_errno(code);
  }
  return {};
}

namespace {

// Up to `length` bytes from `offset`, fewer at the end of the file.
SysError read_fd_at(int fd, std::uint64_t offset, std::size_t length, std::string& bytes) {
  // A buffer read into again keeps its bytes until pread overwrites them: no zeroing first.
  bytes.resize(length);
  // Reading 100 bytes at offset 950 of a 1000-byte file gets 50, then 0, and the buffer is cut to
  // 50. pread leaves the descriptor's own position alone.
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t got =
        pread(fd, bytes.data() + filled, length - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      const SysError error = last_sys_error();
      bytes.clear();
      return error;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return {};
}

// All of `bytes` in one write; a short write is an error.
SysError write_once(int fd, std::string_view bytes) {
  // Only an interrupted call that wrote nothing is repeated. Writing the rest after a short write
  // would let another appender's bytes land in between.
  ssize_t written;
  do {
    written = write(fd, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return last_sys_error();
  if (static_cast<std::size_t>(written) != bytes.size()) return sys_error_from_errno(EIO);
  return {};
}

int open_for_append(const fs::path& path, const AppendOptions& options) {
  const int flags = O_APPEND | O_CREAT | O_CLOEXEC | (options.no_follow ? O_NOFOLLOW : 0);
  // Read access only serves the look at the last byte below; a file we may only write to is
  // still appended to.
  int fd = open(path.c_str(), O_RDWR | flags, options.mode);
  // On a write-only descriptor the pread in append_to_open fails, and the line is then added
  // without repairing a cut one.
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | flags, options.mode);
  return fd;
}

// The line and its newlines are joined in one buffer so that they go out in a single write.
// Failing to get a turn is not an error: the line is still written, only without the look at the
// last byte.
SysError append_to_open(int fd, std::string_view line, const AppendOptions& options) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  // A line cut short (a full disk, a crash mid-write) must not swallow this one. Appenders take
  // turns for the look at the last byte and the write, so that none takes another's line, half
  // written, for a cut one; a turn that does not come soon is skipped rather than waited for.
  const auto give_up = std::chrono::steady_clock::now() + kAppendTurnWait;
  bool turn = false;
  while (!turn) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      turn = true;
    } else if (errno != EINTR) {
      // Any error but EWOULDBLOCK means the lock cannot be had at all, so waiting longer would not
      // help.
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  struct stat info;
  // Starts as a newline so that no turn, an empty file, a file that is not regular or a failed
  // read all add nothing. If the file ends in "abc", appending "def" writes "\ndef\n" and the cut
  // line stays on its own.
  char last = '\n';
  if (turn && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
    whole.insert(whole.begin(), '\n');
  }
  // Kept rather than returned at once, because the turn must be given up on failure as well.
  const SysError wrote = write_once(fd, whole);
  // A kept file is appended to again: its turn ends here, not at its close.
  if (turn) flock(fd, LOCK_UN);
  if (wrote) return wrote;
  // Done after the unlock, so other appenders do not wait for the disk.
  if (options.write_through && fdatasync(fd) != 0) return last_sys_error();
  return {};
}

}  // namespace

// `opened` tells a caller whether a failure came before the file was opened or later, when some of
// the line may already be in it.
SysError append_line(const fs::path& path, std::string_view line, const AppendOptions& options,
                     bool* opened) {
  if (opened) *opened = false;
  Fd fd(open_for_append(path, options));
  if (fd.get() < 0) return last_sys_error();
  if (opened) *opened = true;
  if (SysError failed = append_to_open(fd.get(), line, options)) return failed;
  if (fd.release_and_close() != 0) return last_sys_error();
  return {};
}

AppendFile::~AppendFile() {
  close();
}

// The previous file is closed first, so a failed open leaves the object closed rather than on the
// old file. The options are kept for the later appends.
SysError AppendFile::open(const fs::path& path, const AppendOptions& options) {
  close();
  fd_ = open_for_append(path, options);
  if (fd_ < 0) return last_sys_error();
  options_ = options;
  return {};
}

// May be called repeatedly: the destructor and open both rely on it doing nothing when no file is
// open.
void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SysError AppendFile::append_line(std::string_view line) {
  if (fd_ < 0) return sys_error_from_errno(EBADF);
  return append_to_open(fd_, line, options_);
}

// Writes the bytes as they are: no newline is added, no turn is taken and a cut last line is not
// looked for.
SysError AppendFile::append_bytes(std::string_view bytes) {
  if (fd_ < 0) return sys_error_from_errno(EBADF);
  if (SysError wrote = write_once(fd_, bytes)) return wrote;
  if (options_.write_through && fdatasync(fd_) != 0) return last_sys_error();
  return {};
}

// Tells whether the path still leads to the open file. After a rename or deletion the descriptor
// keeps the old file, so appends would miss the one now at the path. False too when nothing is
// open or the path is gone.
bool AppendFile::still_at(const fs::path& path) const {
  struct stat open_info;
  struct stat path_info;
  return fd_ >= 0 && fstat(fd_, &open_info) == 0 && stat(path.c_str(), &path_info) == 0 &&
         open_info.st_dev == path_info.st_dev && open_info.st_ino == path_info.st_ino;
}

SysError AppendFile::identity(FileIdentity& identity) const {
  struct stat info;
  if (fd_ < 0) return sys_error_from_errno(EBADF);
  if (fstat(fd_, &info) != 0) return last_sys_error();
  identity = identity_of(info);
  return {};
}

// Needs a descriptor open for reading; one from the write-only fallback fails here and leaves
// `bytes` empty.
SysError AppendFile::read_at(std::uint64_t offset, std::size_t length, std::string& bytes) const {
  return read_fd_at(fd_, offset, length, bytes);
}

SysError copy_to_new_file(const fs::path& source, const fs::path& destination) {
  Fd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return last_sys_error();
  struct stat info;
  if (fstat(in.get(), &info) != 0) return last_sys_error();
  // Checked on the open descriptor and before the destination is created, so a refused source
  // leaves nothing to remove.
  if (!S_ISREG(info.st_mode)) return sys_error_from_errno(EINVAL);
  const mode_t mode = info.st_mode & 07777;
  Fd out(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return last_sys_error();
  // The mode given at open is cut by the umask; set it exactly.
  int code = fchmod(out.get(), mode) != 0 ? errno : 0;
  char buffer[65536];
  // A failed fchmod skips the loop and goes straight to the clean-up, as does any error inside it.
  while (!code) {
    const ssize_t got = read(in.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      code = errno;
      break;
    }
    if (got == 0) break;
    code = write_all(out.get(), std::string_view(buffer, static_cast<size_t>(got)));
  }
  if (!code && fsync(out.get()) != 0) code = errno;
  if (out.release_and_close() != 0 && !code) code = errno;
  if (code) {
    unlink(destination.c_str());
    return sys_error_from_errno(code);
  }
  return {};
}

void sync_directory(const fs::path& dir) {
  sync_folder(dir);
}

// The kernel checks for an existing target and renames in one step; a separate check would let
// another process create it in between. A move to another filesystem fails, as there is no copy
// here.
SysError move_no_replace(const fs::path& from, const fs::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return last_sys_error();
  return {};
}

// Only EXDEV, a target on another filesystem, leads to the copy. Its result of 0 turns into a
// SysError that reads as success.
SysError move_replace(const fs::path& from, const fs::path& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return last_sys_error();
  return sys_error_from_errno(copy_then_remove(from, to));
}

// Unlike create_private_directories, an existing folder is an error here, so success means that
// this call made it.
SysError create_private_directory(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0) return last_sys_error();
  return {};
}

// Creates missing parents first: for /a/b/c with only /a present, it makes /a/b and then /a/b/c.
// Only folders made here get 0700; existing ones keep their mode.
SysError create_private_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat info;
  if (stat(dir.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? SysError{} : sys_error_from_errno(EEXIST);
  }
  fs::path parent = dir.parent_path();
  // The parent of "/" is "/" itself, so this comparison ends the recursion.
  if (!parent.empty() && parent != dir) {
    if (SysError error = create_private_directories(parent)) return error;
  }
  // Another process may have made the folder since the first look. That is accepted, but the
  // second stat must show a folder and not a file.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_sys_error();
  if (stat(dir.c_str(), &info) != 0) return last_sys_error();
  if (!S_ISDIR(info.st_mode)) return sys_error_from_errno(EEXIST);
  return {};
}

SysError read_regular_file(const fs::path& path, std::size_t max_bytes, std::string& text,
                           FileIdentity* identity) {
  text.clear();
  // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer; the type
  // check then refuses it.
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return last_sys_error();
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return last_sys_error();
  // Filled before the type and size checks, so the caller has it even when the file is refused.
  if (identity) *identity = identity_of(info);
  if (S_ISDIR(info.st_mode)) return sys_error_from_errno(EISDIR);
  if (!S_ISREG(info.st_mode)) return sys_error_from_errno(EINVAL);
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return sys_error_from_errno(EFBIG);
  text.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  char probe[4096];
  while (true) {
    // Once the size fstat gave is read, a small read tells whether the file grew meanwhile;
    // the buffer only grows (by appends) when it did.
    const bool full = filled == text.size();
    // With a size of 10, the first read fills the text and the probe returns 0. Had 5 bytes been
    // appended, the probe adds them and both counts become 15. A file that shrank ends early and
    // is trimmed below.
    const ssize_t got = full ? read(fd.get(), probe, sizeof probe)
                             : read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      const SysError error = last_sys_error();
      text.clear();
      return error;
    }
    if (got == 0) break;
    if (full) text.append(probe, static_cast<std::size_t>(got));
    filled += static_cast<std::size_t>(got);
    // The earlier size check cannot see growth during the read, so the limit is applied again.
    if (filled > max_bytes) {
      text.clear();
      return sys_error_from_errno(EFBIG);
    }
  }
  text.resize(filled);
  return {};
}

// The view given to `take` is valid only during that call, since the next read reuses the buffer.
// Pieces already handed over are not taken back when a later read fails.
SysError read_regular_file_in_chunks(const fs::path& path, std::size_t chunk_bytes,
                                     const std::function<void(std::string_view)>& take,
                                     FileIdentity* identity) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return last_sys_error();
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return last_sys_error();
  if (identity) *identity = identity_of(info);
  if (S_ISDIR(info.st_mode)) return sys_error_from_errno(EISDIR);
  if (!S_ISREG(info.st_mode)) return sys_error_from_errno(EINVAL);
  // A small file takes a buffer of its own size (one byte more sees its end): a 64 KiB chunk
  // would cost the start page faults for bytes never read.
  const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  // A 10-byte file gets 11 bytes. A chunk size of 0 is raised to 1, because a zero-length read
  // returns 0 and would pass for the end of the file.
  std::string chunk(std::max<std::size_t>(std::min(chunk_bytes, size + 1), 1), '\0');
  for (;;) {
    const ssize_t got = read(fd.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_sys_error();
    }
    if (got == 0) return {};
    take(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
}

// A failure is stored rather than thrown, and read_at returns it on each call. A folder or special
// file still has its identity recorded.
RegularFileReader::RegularFileReader(const fs::path& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = last_sys_error();
    return;
  }
  struct stat info;
  if (fstat(fd_, &info) != 0) {
    error_ = last_sys_error();
  } else {
    identity_ = identity_of(info);
    if (S_ISDIR(info.st_mode))
      error_ = sys_error_from_errno(EISDIR);
    else if (!S_ISREG(info.st_mode))
      error_ = sys_error_from_errno(EINVAL);
  }
}

RegularFileReader::~RegularFileReader() {
  if (fd_ >= 0) close(fd_);
}

SysError RegularFileReader::read_at(std::uint64_t offset, std::size_t length,
                                    std::string& bytes) const {
  if (!error_.ok()) {
    bytes.clear();
    return error_;
  }
  return read_fd_at(fd_, offset, length, bytes);
}

// Describes a link itself, not its target. `error` is written only on failure, so a caller that
// reuses one must clear it first.
std::optional<FileIdentity> file_identity(const fs::path& path, SysError* error) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (error) *error = last_sys_error();
    return std::nullopt;
  }
  return identity_of(info);
}

// Entries are added to what the vector already holds, and those found before a failure stay in it.
SysError list_entry_identities(const fs::path& dir,
                               const std::function<bool(std::string_view name)>& wanted,
                               std::vector<EntryIdentity>& entries) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_sys_error();
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close. fstatat below borrows it while the stream is open.
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    const SysError error = last_sys_error();
    close(fd);
    return error;
  }
  SysError result;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) result = last_sys_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !wanted(name)) continue;
    struct stat info;
    // Relative to the open folder: one name to resolve, not the whole path.
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry was deleted after readdir returned it, so it counts as never listed.
      if (errno == ENOENT) continue;
      result = last_sys_error();
      break;
    }
    entries.push_back({std::string(name), identity_of(info)});
  }
  closedir(stream);
  return result;
}

// Follows links, and unlike file_identity also clears `error` on success.
std::optional<FileIdentity> followed_file_identity(const fs::path& path, SysError* error) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    if (error) *error = last_sys_error();
    return std::nullopt;
  }
  if (error) *error = {};
  return identity_of(info);
}

// nullopt covers a missing path, a failed look and anything but a regular file, so 0 always means
// an empty regular file.
std::optional<off_t> regular_file_size(const fs::path& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_size;
}

namespace {
std::mutex write_access_hook_mutex;
std::function<bool(const std::filesystem::path&)> write_access_hook;
}  // namespace

// An empty function removes the override and brings back the real check.
void override_write_access(std::function<bool(const std::filesystem::path&)> answer) {
  std::lock_guard<std::mutex> guard(write_access_hook_mutex);
  write_access_hook = std::move(answer);
}

bool is_writable_by_process(const std::filesystem::path& path) {
  {
    std::lock_guard<std::mutex> guard(write_access_hook_mutex);
    // Runs with the mutex held, so the hook must not call this function or override_write_access.
    if (write_access_hook) return write_access_hook(path);
  }
  // AT_EACCESS asks for the effective ids, which govern real opens; plain access would test the
  // real ones. A missing path also gives false.
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace tamrel::platform
