// Environment variables, well-known folders and program lookup.
// Windows variable names are honoured when set; otherwise their Linux counterparts apply.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::platform {

// The variable of exactly this name, else the first whose name equals it ignoring ASCII case.
// A variable that exists with an empty value is present.
std::optional<std::string> getenv_windows(std::string_view name);
// The variable of exactly this name only.
std::optional<std::string> getenv_exact(std::string_view name);

// The folder variables below count as unset when they are empty, and the XDG ones also when
// they are not absolute paths, so that no folder resolves against the current one.

// The per-user state root: LOCALAPPDATA/"Tamrel", else XDG_STATE_HOME/"tamrel", else
// (USERPROFILE or HOME)/".tamrel". Throws std::runtime_error when none is set.
std::filesystem::path state_root();
// PROGRAMDATA/"Tamrel" when PROGRAMDATA is set, else /var/lib/Tamrel.
std::filesystem::path machine_root();
// USERPROFILE, else HOME, else the password database's home of the real uid; empty if none.
std::filesystem::path user_home();

// APPDATA's counterpart. With an empty `home`: APPDATA, else XDG_CONFIG_HOME, else ~/.config.
// With a given home (a path composed as home\AppData\Roaming): XDG_CONFIG_HOME when that home
// is the user's own, else home/.config.
std::filesystem::path roaming_app_data(const std::filesystem::path& home = {});
// LOCALAPPDATA's counterpart for provider data, in the same way with XDG_DATA_HOME and
// ~/.local/share.
std::filesystem::path local_app_data(const std::filesystem::path& home = {});

// TEMP when set, else ($TMPDIR when absolute, or /tmp)/tamrel-<uid>, created 0700 and checked to be
// a real folder of the euid that no one else can enter. When that folder fails the checks (another
// user made it first), state_root()/"tmp" under the same checks, said once on standard error.
// Throws std::runtime_error when both are unsafe.
std::filesystem::path private_temp_dir();
// The folder for locks and sockets of `uid`: /run/user/<uid>/tamrel when /run/user/<uid> is
// owned by uid, else /tmp/tamrel-<uid>. Reads no environment. Only the euid's own folder is
// made; another uid's is checked when it exists. Throws std::runtime_error when the folder
// cannot be made or fails the ownership checks.
std::filesystem::path runtime_dir(uid_t uid);
std::filesystem::path runtime_dir();
// (XDG_CONFIG_HOME or ~/.config)/"tamrel".
std::filesystem::path user_config_dir();

// The Linux name of a program the system knows by its Windows name: ".exe" stripped (any case),
// "sc.exe" -> "tamrel-sc", "cmd.exe" -> "/bin/sh"; ".cmd", ".bat" and ".ps1" give empty (no
// such program here).
std::string linux_program_name(std::string_view windows_name);
// The folders the program search looks in: PATH's absolute entries in order. Empty and relative
// entries are left out, so the current folder is never among them.
std::vector<std::filesystem::path> path_search_folders();
// Searches PATH for a regular executable file. Empty and relative entries are skipped, so the
// current folder is never searched; a name holding "/" is not searched. Running as root, files
// not owned by root or writable by group or others are skipped.
std::optional<std::filesystem::path> search_path(std::string_view name);
// Same over an explicit PATH value.
std::optional<std::filesystem::path> search_path(std::string_view name,
                                                 std::string_view path_value);
// Why the program search passes over `candidate`, a regular file: "<path> is not executable",
// or running as root "<path> is owned by uid N, not root, ..." or "<path> is writable by group or
// others, ...". nullopt when it would be used, or when there is no such file.
std::optional<std::string> refused_program_reason(const std::filesystem::path& candidate);

// The running program's executable (/proc/self/exe), or empty when it cannot be read.
std::filesystem::path current_executable_path();

}  // namespace tamrel::platform
