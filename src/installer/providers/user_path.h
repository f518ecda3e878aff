// The user's own PATH, which the "path" feature extends with the installed "bin" folder and the
// cleanup shrinks again, and the folders of the installer's own PATH.
#pragma once

#include <filesystem>
#include <string>

#include "installer/core/helper_log.h"
#include "installer/core/installer_files.h"

namespace tamrel {

// The line the "path" feature logs with the profile login shells read, which install.sh names.
inline constexpr const char* kLoginProfileLogPrefix = "Login shells read the PATH from: ";

// Adds the folder (made absolute) unless an entry names it already: the same absolute form or
// the same text, ignoring ASCII case. Throws when the user PATH cannot be read or written.
void update_user_path(const std::filesystem::path& folder, InstallerHelperLog& log);
// The user PATH, entries joined by ":"; empty when none is set. Throws "could not read user PATH
// file: <path>: <reason>" for any failure but a missing file, so an unreadable value is never
// taken for an empty one and replaced.
std::string read_user_path();
// Writes the value for the session (environment.d) and for login shells (the block in the
// profile the account's login shell reads, platform::login_profile_file). Throws "could not
// update user PATH file: <path>: <reason>" or "could not update login profile: <path>:
// <reason>".
void write_user_path(const std::string& text);
// Brings the login shells' block in line with the value: in the profile the login shell reads,
// and out of every other one. Returns the profile that holds it.
std::filesystem::path sync_login_path(const std::string& text);
// The absolute folders of this process's PATH, each once (ASCII case ignored).
PathList process_path_directories();

}  // namespace tamrel
