/*
 * Works out where state, configuration, temporary and runtime files live, and finds programs on
 * PATH. Most folders come from a chain of environment variables read anew on each call, where an
 * unset or empty one gives way to the next and a fixed or home-based path comes last. The per-user
 * temporary and runtime folders this code names itself are checked for owner and mode before they
 * are returned. Program search passes over files that refused_program_reason objects to.
 */
#include "platform/env_paths.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"

extern char** environ;

namespace tamrel::platform {
namespace {

namespace fs = std::filesystem;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

std::optional<std::string> posix_env(const char* name) {
  const char* value = getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// A folder variable that is set but empty (a script's `export X=$UNSET`, a unit's
// `Environment=X=`) counts as unset: as a path it would be the current folder.
std::optional<std::string> folder_env(std::optional<std::string> value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The XDG Base Directory rules also ignore a relative value, which would resolve against
// wherever the program happens to start.
std::optional<std::string> xdg_env(const char* name) {
  std::optional<std::string> value = folder_env(posix_env(name));
  if (!value || value->front() != '/') return std::nullopt;
  return value;
}

fs::path home_of_real_user() {
  struct passwd entry;
  struct passwd* found = nullptr;
  // Holds the strings that entry points to, so pw_dir has to be copied into the returned path
  // before this goes.
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return {};
  return found->pw_dir;
}

// Makes `dir` (one level) when missing and checks that it is a real folder owned by `owner`
// with no group or other access. Returns the failing errno, or 0.
int ensure_private_dir(const fs::path& dir, uid_t owner) {
  // Creating first and asking afterwards leaves no gap between a test and the mkdir; a folder
  // already there goes through the same checks below.
  if (mkdir(dir.c_str(), 0700) == 0) {
    if (owner != geteuid() && lchown(dir.c_str(), owner, static_cast<gid_t>(-1)) != 0) return errno;
  } else if (errno != EEXIST) {
    return errno;
  }
  struct stat info;
  // lstat does not follow links, so a link at this name fails the folder test wherever it leads.
  // Mode 0700 passes; 0750 leaves 050 after the mask and gives EACCES.
  if (lstat(dir.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode) || info.st_uid != owner || (info.st_mode & 077) != 0) return EACCES;
  return 0;
}

[[noreturn]] void throw_unsafe_dir(const char* what, const fs::path& dir, int code) {
  throw std::runtime_error(std::string("could not prepare ") + what + " " + dir.string() + ": " +
                           system_message(code));
}

fs::path data_dir(const char* windows_name, const char* xdg_name, const char* fallback,
                  const fs::path& home) {
  // An empty home means the current user. For a given home the Windows variable is skipped, and
  // the XDG one counts only if that home is the current user's, since the variables say nothing
  // about anyone else's folders.
  if (home.empty()) {
    if (auto value = folder_env(getenv_windows(windows_name))) return *value;
  }
  if (home.empty() || home == user_home()) {
    if (auto value = xdg_env(xdg_name)) return *value;
  }
  return (home.empty() ? user_home() : home) / fallback;
}

bool usable_program(const fs::path& candidate) {
  struct stat info;
  // The file test has to come first: refused_program_reason also returns nothing for a missing
  // file, which would then look usable.
  if (stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return !refused_program_reason(candidate);
}

// A PATH value's absolute entries in order.
std::vector<fs::path> search_folders(std::string_view path_value) {
  std::vector<fs::path> folders;
  while (true) {
    size_t colon = path_value.find(':');
    std::string_view entry = path_value.substr(0, colon);
    // Empty and relative entries would mean the current folder or one below it.
    // "/usr/bin::bin:/bin" gives /usr/bin and /bin.
    if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    path_value.remove_prefix(colon + 1);
  }
  return folders;
}

}  // namespace

std::optional<std::string> refused_program_reason(const fs::path& candidate) {
  struct stat info;
  // No reason is given for a path that is no regular file, so an empty result alone does not prove
  // that a program is there.
  if (stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (access(candidate.c_str(), X_OK) != 0) return candidate.string() + " is not executable";
  // The owner and mode rules below apply only when running as root. They look at the file a link
  // leads to, because stat follows links.
  if (geteuid() != 0) return std::nullopt;
  if (info.st_uid != 0)
    return candidate.string() + " is owned by uid " + std::to_string(info.st_uid) +
           ", not root, so another user could replace it";
  if ((info.st_mode & 022) != 0)
    return candidate.string() + " is writable by group or others, so another user could replace it";
  return std::nullopt;
}

std::optional<std::string> getenv_exact(std::string_view name) {
  return posix_env(std::string(name).c_str());
}

std::optional<std::string> getenv_windows(std::string_view name) {
  std::string exact(name);
  // The exact spelling wins; only without it does the first entry that differs in case count.
  if (const char* value = getenv(exact.c_str())) return std::string(value);
  // An entry's name ends at its first '=': a name holding one matches none.
  if (name.find('=') != std::string_view::npos) return std::nullopt;
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (char** entry = environ; entry && *entry; ++entry) {
    // Compared where it stands, letter by letter: most entries differ in their first.
    const char* text = *entry;
    std::size_t at = 0;
    while (at < name.size() && text[at] != '\0' && lower(text[at]) == lower(name[at])) ++at;
    // The '=' must follow directly: for TEMP, "Temp=/x" stops at 4 on '=' and gives "/x", while
    // "TEMPDIR=/x" has 'D' there and is passed over.
    if (at == name.size() && text[at] == '=') return std::string(text + at + 1);
  }
  return std::nullopt;
}

// Unlike user_home, this never asks the account database: with none of the variables usable it
// throws.
fs::path state_root() {
  if (auto local = folder_env(getenv_windows("LOCALAPPDATA"))) return fs::path(*local) / "Tamrel";
  if (auto state = xdg_env("XDG_STATE_HOME")) return fs::path(*state) / "tamrel";
  if (auto profile = folder_env(getenv_windows("USERPROFILE")))
    return fs::path(*profile) / ".tamrel";
  if (auto home = folder_env(posix_env("HOME"))) return fs::path(*home) / ".tamrel";
  throw std::runtime_error(
      "could not resolve state directory: LOCALAPPDATA, USERPROFILE, and HOME are unset");
}

fs::path machine_root() {
  if (auto data = folder_env(getenv_windows("PROGRAMDATA"))) return fs::path(*data) / "Tamrel";
  return "/var/lib/Tamrel";
}

fs::path user_home() {
  if (auto profile = folder_env(getenv_windows("USERPROFILE"))) return *profile;
  if (auto home = folder_env(posix_env("HOME"))) return *home;
  // The account database is the last resort, for a process started without a home in its
  // environment.
  return home_of_real_user();
}

fs::path roaming_app_data(const fs::path& home) {
  return data_dir("APPDATA", "XDG_CONFIG_HOME", ".config", home);
}

fs::path local_app_data(const fs::path& home) {
  return data_dir("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share", home);
}

fs::path private_temp_dir() {
  if (auto temp = folder_env(getenv_windows("TEMP"))) return *temp;
  // A relative TMPDIR would put the folder wherever the program starts.
  auto base = folder_env(posix_env("TMPDIR"));
  // The uid keeps users apart in a shared folder: uid 1000 without TMPDIR gets /tmp/tamrel-1000.
  fs::path dir = fs::path(base && base->front() == '/' ? *base : "/tmp") /
                 ("tamrel-" + std::to_string(geteuid()));
  const int code = ensure_private_dir(dir, geteuid());
  if (code == 0) return dir;
  // Another local user can create the shared name first; the state folder is this user's own.
  // Not the runtime folder: its own fallback is this same shared name.
  const fs::path fallback = state_root() / "tmp";
  int fallback_code = 0;
  // ensure_private_dir makes a single level, so the folders above the fallback have to exist
  // first.
  if (SysError made = create_private_directories(fallback.parent_path())) {
    fallback_code = made.code;
  } else {
    fallback_code = ensure_private_dir(fallback, geteuid());
  }
  if (fallback_code != 0) {
    throw std::runtime_error("could not prepare temporary folder " + dir.string() + ": " +
                             system_message(code) + "; nor the fallback " + fallback.string() +
                             ": " + system_message(fallback_code) +
                             " (set TMPDIR to a private folder)");
  }
  static std::atomic<bool> said{false};
  // exchange returns the old value, so one caller per process prints the notice even when several
  // threads arrive together.
  if (!said.exchange(true)) {
    std::cerr << "Tamrel: temporary folder " << dir.string() << " is not safe ("
              << system_message(code) << "); using " << fallback.string() << " instead\n";
  }
  return fallback;
}

fs::path runtime_dir(uid_t uid) {
  fs::path user_run = fs::path("/run/user") / std::to_string(uid);
  struct stat info;
  // The session folder is used only when it is a real folder of this user. Uid 1000 then gets
  // /run/user/1000/tamrel, otherwise /tmp/tamrel-1000.
  bool owned = lstat(user_run.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid;
  fs::path dir = owned ? user_run / "tamrel" : fs::path("/tmp") / ("tamrel-" + std::to_string(uid));
  // Another user's folder is only looked at: root never makes one for a user, and a missing one
  // holds nothing to connect to.
  if (uid != geteuid()) {
    if (lstat(dir.c_str(), &info) != 0) {
      // The path is returned although nothing is there, so callers asking about another user must
      // expect it to be missing.
      if (errno == ENOENT) return dir;
      throw_unsafe_dir("runtime folder", dir, errno);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0)
      throw_unsafe_dir("runtime folder", dir, EACCES);
    return dir;
  }
  if (int code = ensure_private_dir(dir, uid)) throw_unsafe_dir("runtime folder", dir, code);
  return dir;
}

fs::path runtime_dir() {
  return runtime_dir(geteuid());
}

fs::path user_config_dir() {
  if (auto config = xdg_env("XDG_CONFIG_HOME")) return fs::path(*config) / "tamrel";
  return user_home() / ".config" / "tamrel";
}

std::string linux_program_name(std::string_view windows_name) {
  if (equals_ignoring_ascii_case(windows_name, "sc.exe")) return "tamrel-sc";
  // An absolute path, which search_path would refuse for its slashes, so it is to be used as it
  // is.
  if (equals_ignoring_ascii_case(windows_name, "cmd.exe")) return "/bin/sh";
  for (std::string_view script : {".cmd", ".bat", ".ps1"}) {
    // An empty name says that the script has no counterpart to run here.
    if (ends_with_ignoring_case(windows_name, script)) return {};
  }
  // Only the suffix goes and the case of the rest stays: "Tool.EXE" becomes "Tool".
  if (ends_with_ignoring_case(windows_name, ".exe")) windows_name.remove_suffix(4);
  return std::string(windows_name);
}

std::vector<fs::path> path_search_folders() {
  auto value = posix_env("PATH");
  return search_folders(value ? *value : std::string());
}

std::optional<fs::path> search_path(std::string_view name) {
  auto value = posix_env("PATH");
  // An unset PATH is searched as an empty one and finds nothing; no default list steps in.
  return search_path(name, value ? *value : std::string());
}

std::optional<fs::path> search_path(std::string_view name, std::string_view path_value) {
  // A slash would let the name lead out of the folder being searched.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const fs::path& folder : search_folders(path_value)) {
    fs::path candidate = folder / name;
    // An unusable candidate does not end the search; a later folder may still supply the program.
    if (usable_program(candidate)) return candidate;
  }
  return std::nullopt;
}

fs::path current_executable_path() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  // Empty when the link cannot be read, for instance without /proc mounted.
  if (error) return {};
  return path;
}

}  // namespace tamrel::platform
