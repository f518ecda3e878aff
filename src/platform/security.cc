#include "platform/security.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/testing_overrides.h"

namespace tamrel::platform {

namespace {
// -1: no override; 0 or 1: the answer a test asked for.
std::atomic<int> elevation_override{-1};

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

}  // namespace tamrel::platform
