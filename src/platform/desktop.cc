#include "platform/desktop.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/env_paths.h"
#include "platform/files.h"
#include "platform/security.h"

namespace tamrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinePrefix = "PATH=";
constexpr std::string_view kInherited = "$PATH";
constexpr std::size_t kUserPathFileMaxBytes = 1 << 20;
constexpr std::size_t kLoginProfileMaxBytes = 8 << 20;
// The session and login shells read these files as the user, who must be able to read them.
constexpr mode_t kUserReadableMode = 0644;

PublishOptions user_readable() {
  PublishOptions options;
  options.mode = kUserReadableMode;
  return options;
}

// The block starts with a line break of its own, so that taking it away restores the file byte
// for byte whether or not the user's last line ended with one. A file the block created holds
// the block without that line break.
constexpr std::string_view kBlockBegin = "# >>> tamrel PATH >>> (added by tamrel-installer)\n";
constexpr std::string_view kBlockEnd = "# <<< tamrel PATH <<<\n";

std::string shell_single_quoted(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

std::string login_block(const std::string& value) {
  const std::string quoted = shell_single_quoted(value);
  std::string block(kBlockBegin);
  block += "case \":$PATH:\" in *:" + quoted + ":*) ;; *) PATH=" + quoted +
           "\":$PATH\"; export PATH ;; esac\n";
  block += kBlockEnd;
  return block;
}

// The text without the block; `found` tells whether it held one.
std::string without_login_block(const std::string& text, bool& found) {
  found = false;
  const std::size_t begin = text.find(kBlockBegin);
  if (begin == std::string::npos) return text;
  const std::size_t end = text.find(kBlockEnd, begin);
  if (end == std::string::npos) return text;
  found = true;
  std::size_t from = begin;
  if (from > 0 && text[from - 1] == '\n') --from;
  return text.substr(0, from) + text.substr(end + kBlockEnd.size());
}

// Whether the file bash would read is there: it reads the first that exists, through a link.
bool exists_as_file(const fs::path& path) {
  const std::optional<FileIdentity> found = followed_file_identity(path);
  return found && found->is_regular();
}

std::string shell_name(const std::string& shell) {
  return fs::path(shell).filename().string();
}

}  // namespace

fs::path login_profile_file() {
  const fs::path home = user_home();
  const std::string shell = shell_name(account_login_shell());
  if (shell == "zsh") return home / ".zprofile";
  if (shell == "bash" || shell.empty()) {
    for (const char* name : {".bash_profile", ".bash_login"}) {
      if (exists_as_file(home / name)) return home / name;
    }
  }
  return home / ".profile";
}

std::vector<fs::path> login_profile_files() {
  const fs::path home = user_home();
  return {home / ".profile", home / ".bash_profile", home / ".bash_login", home / ".zprofile"};
}

namespace {

// What the file should hold for `value`: `text` when it stays as it is; `remove` when the block
// had created the file and goes now.
struct LoginProfilePlan {
  SysError error;
  bool change = false;
  bool remove = false;
  std::string text;
};

LoginProfilePlan plan_login_profile(const std::string& value, const fs::path& file) {
  LoginProfilePlan plan;
  std::string text;
  SysError error = read_regular_file(file, kLoginProfileMaxBytes, text);
  const bool existed = error.kind != ErrorKind::not_found;
  if (existed && error) {
    plan.error = error;
    return plan;
  }
  bool found = false;
  std::string kept = without_login_block(text, found);
  if (value.empty()) {
    if (!found) return plan;
    plan.change = true;
    plan.remove = kept.empty() && text.starts_with(kBlockBegin);
    plan.text = kept;
    return plan;
  }
  std::string updated = kept;
  if (existed && !(found && kept.empty() && text.starts_with(kBlockBegin))) updated += '\n';
  updated += login_block(value);
  plan.change = updated != text;
  plan.text = updated;
  return plan;
}

}  // namespace

bool login_path_value_current(const std::string& value, const fs::path& file) {
  const LoginProfilePlan plan = plan_login_profile(value, file);
  return !plan.error && !plan.change;
}

SysError write_login_path_value(const std::string& value, const fs::path& profile,
                                const fs::path& file) {
  // No home folder, no login to give a PATH to; it is not made here.
  if (!followed_file_identity(profile.parent_path())) return {};
  const LoginProfilePlan plan = plan_login_profile(value, file);
  if (plan.error) return plan.error;
  if (!plan.change) return {};
  // Only the profile itself goes, never a file a link of the user's names.
  if (plan.remove && file == profile) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
    return last_sys_error();
  }
  return publish_file(file, plan.text, user_readable());
}

fs::path user_path_file() {
  return user_config_dir().parent_path() / "environment.d" / "60-tamrel-path.conf";
}

SysError read_user_path_value(std::string& value) {
  value.clear();
  std::string text;
  SysError error = read_regular_file(user_path_file(), kUserPathFileMaxBytes, text);
  if (error.kind == ErrorKind::not_found) return {};
  if (error) return error;
  // The last PATH line counts, as in the session's own reading.
  std::string found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kLinePrefix)) found = std::string(line.substr(kLinePrefix.size()));
    start = end + 1;
  }
  if (found.ends_with(kInherited)) found.resize(found.size() - kInherited.size());
  if (!found.empty() && found.back() == ':') found.pop_back();
  value = std::move(found);
  return {};
}

SysError write_user_path_value(const std::string& value) {
  const fs::path file = user_path_file();
  if (value.empty()) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
    return last_sys_error();
  }
  if (SysError error = create_private_directories(file.parent_path())) return error;
  std::string text(kLinePrefix);
  text += value;
  text += ':';
  text += kInherited;
  text += '\n';
  if (SysError error = publish_file(file, text, user_readable())) return error;
  // The file is ours alone: one an earlier install left private becomes readable too.
  if (::chmod(file.c_str(), kUserReadableMode) != 0) return last_sys_error();
  return {};
}

}  // namespace tamrel::platform
