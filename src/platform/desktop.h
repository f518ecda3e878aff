// What the installer asks of the user's desktop session: the user's own PATH, a systemd
// environment.d file of ours read at login, and the profile the account's login shell reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tamrel::platform {

// (XDG_CONFIG_HOME or ~/.config)/environment.d/60-tamrel-path.conf
std::filesystem::path user_path_file();
// The folders the file puts before the inherited PATH, joined by ":". A missing file is an
// empty value; any other failure is an error and `value` is left empty.
[[nodiscard]] SysError read_user_path_value(std::string& value);
// Publishes the file atomically with one line "PATH=<value>:$PATH" (the folder made as needed);
// an empty value removes the file, since a missing file already means an empty value.
[[nodiscard]] SysError write_user_path_value(const std::string& value);
// The file the account's login shell reads (a terminal's login shell, SSH, "su -"); login
// shells never read environment.d, so the same folders go into a marked block of this file.
// Chosen by the account's login shell: ~/.zprofile for zsh; for bash, and for an account whose
// shell is not known, ~/.bash_profile when it exists, else ~/.bash_login when it exists, else
// ~/.profile, as bash reads the first of them and no other; ~/.profile for any other shell.
std::filesystem::path login_profile_file();
// Every file a block may stand in, the chosen one among them.
std::vector<std::filesystem::path> login_profile_files();
// Writes the block that puts `value` before the login shell's PATH into `file`, replacing an
// older one; an empty value takes the block away. `file` is `profile` itself, or the file a link
// of the user's named `profile` leads to; only `profile` itself is removed when the block had
// created it and goes now.
[[nodiscard]] SysError write_login_path_value(const std::string& value,
                                              const std::filesystem::path& profile,
                                              const std::filesystem::path& file);
// Whether `file` already says what `value` asks, so nothing needs writing.
bool login_path_value_current(const std::string& value, const std::filesystem::path& file);

}  // namespace tamrel::platform
