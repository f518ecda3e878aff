#include "platform/security.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/testing_overrides.h"

namespace tamrel::platform {

namespace {
// -1: no override; 0 or 1: the answer a test asked for.
std::atomic<int> elevation_override{-1};

std::mutex login_shell_mutex;
std::optional<std::string> login_shell_override;

constexpr mode_t kSharedFolderMode = 0755;
constexpr mode_t kPrivateFolderMode = 0700;

SysError make_folder(const std::filesystem::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    // The umask may have cut the mode: set it whole.
    if (::chmod(dir.c_str(), mode) != 0) return last_sys_error();
    return {};
  }
  if (errno != EEXIST) return last_sys_error();
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return last_sys_error();
  if (!S_ISDIR(info.st_mode)) return sys_error_from_errno(ENOTDIR);
  return {};
}
}  // namespace

void override_elevation(int answer) {
  elevation_override.store(answer);
}

void override_login_shell(std::optional<std::string> shell) {
  const std::lock_guard<std::mutex> guard(login_shell_mutex);
  login_shell_override = std::move(shell);
}

bool is_elevated_administrator() {
  int answer = elevation_override.load();
  if (answer >= 0) return answer != 0;
  return geteuid() == 0;
}

SysError apply_machine_access(const std::filesystem::path& path, bool private_access) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return last_sys_error();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return last_sys_error();
  mode_t mode = 0;
  if (S_ISDIR(info.st_mode)) {
    mode = private_access ? kPrivateFolderMode : kSharedFolderMode;
  } else {
    const bool program = (info.st_mode & 0111) != 0;
    mode = private_access ? 0600 : (program ? 0755 : 0644);
  }
  if (::geteuid() == 0 && (info.st_uid != 0 || info.st_gid != 0) && ::fchown(fd.get(), 0, 0) != 0)
    return last_sys_error();
  if ((info.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return last_sys_error();
  return {};
}

std::optional<std::string> untrusted_machine_path(const std::filesystem::path& path,
                                                  const std::filesystem::path& trusted_top) {
  const std::filesystem::path target = path.lexically_normal();
  const std::filesystem::path top = trusted_top.lexically_normal();
  if (!target.is_absolute()) return target.string() + " is not an absolute path";
  std::filesystem::path built;
  for (const auto& element : target) {
    if (element.empty()) continue;  // a trailing separator
    built /= element;
    const bool below_top =
        !top.empty() &&
        std::mismatch(top.begin(), top.end(), built.begin(), built.end()).first == top.end();
    struct stat info {};
    // Links above the machine root are the system's own (/var/run); below it none is followed.
    if ((below_top ? ::lstat(built.c_str(), &info) : ::stat(built.c_str(), &info)) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return built.string() + " cannot be examined: " + std::strerror(errno);
    }
    if (S_ISLNK(info.st_mode)) return built.string() + " is a symbolic link";
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
      return built.string() + " is owned by uid " + std::to_string(info.st_uid) + ", not root";
    const bool last = built == target;
    if (!last && !S_ISDIR(info.st_mode)) return built.string() + " is not a folder";
    if ((info.st_mode & 022) != 0) {
      // Others may add entries to a sticky folder but not replace root's.
      const bool root_sticky =
          !below_top && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
      if (!root_sticky) return built.string() + " is writable by group or others";
    }
  }
  return std::nullopt;
}

namespace {

// The kernel reads this much of a program for its "#!" line, and follows this many interpreters.
constexpr std::size_t kInterpreterLineBytes = 256;
constexpr int kMaxInterpreters = 4;

// The interpreter a "#!" line names, as the kernel takes it: the first word after "#!" and any
// blanks. Empty when the file is no script or cannot be read.
std::string script_interpreter(const std::filesystem::path& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  char buffer[kInterpreterLineBytes];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got < 2 || buffer[0] != '#' || buffer[1] != '!') return {};
  const std::string_view line(buffer + 2, static_cast<std::size_t>(got) - 2);
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const std::size_t end = line.find_first_of(" \t\n", start);
  return std::string(line.substr(start, end == std::string_view::npos ? end : end - start));
}

std::optional<std::string> untrusted_program_at_depth(const std::filesystem::path& program,
                                                      const std::filesystem::path& trusted_top,
                                                      std::filesystem::path* resolved, int depth) {
  if (std::optional<std::string> unsafe = untrusted_machine_path(program, trusted_top))
    return unsafe;
  std::error_code error;
  // A link above the machine root may lead anywhere: what it leads to is checked in its turn.
  std::filesystem::path target = std::filesystem::weakly_canonical(program, error);
  if (error) return program.string() + " cannot be examined: " + error.message();
  if (target != program.lexically_normal()) {
    if (std::optional<std::string> unsafe = untrusted_machine_path(target, trusted_top))
      return unsafe;
  }
  // A script runs its interpreter as root: one that others could replace runs in its place.
  if (const std::string interpreter = script_interpreter(target); !interpreter.empty()) {
    const std::string named = "the interpreter " + interpreter + " of " + target.string();
    if (depth == kMaxInterpreters) return named + " is one interpreter too many";
    if (std::optional<std::string> unsafe =
            untrusted_program_at_depth(interpreter, trusted_top, nullptr, depth + 1))
      return named + ": " + *unsafe;
  }
  if (resolved != nullptr) *resolved = target;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> untrusted_machine_program(const std::filesystem::path& program,
                                                     const std::filesystem::path& trusted_top,
                                                     std::filesystem::path* resolved) {
  return untrusted_program_at_depth(program, trusted_top, resolved, 0);
}

SysError create_machine_directories(const std::filesystem::path& dir, bool private_access) {
  std::filesystem::path target = dir.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  std::filesystem::path built;
  for (const auto& element : target) {
    built /= element;
    if (!built.has_filename()) continue;  // the root
    const bool leaf = built == target;
    SysError error =
        make_folder(built, leaf && private_access ? kPrivateFolderMode : kSharedFolderMode);
    if (error) return error;
  }
  return {};
}

std::string user_name_of(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string account_login_shell() {
  {
    const std::lock_guard<std::mutex> guard(login_shell_mutex);
    if (login_shell_override) return *login_shell_override;
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_shell && *found->pw_shell)
    return found->pw_shell;
  // An account without a shell field, or none in the database (a uid of a container's).
  const char* shell = std::getenv("SHELL");
  return shell ? shell : "";
}

}  // namespace tamrel::platform
