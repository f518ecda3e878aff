// Accounts: whether the caller may administer the machine (root), the stand-in for a member of
// the Administrators group running elevated; and the access rules of the machine service's
// folders and files (owner root and fixed modes, the stand-in for protected DACLs).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace tamrel::platform {

// The effective uid is 0. Only the platform_testing library can replace the answer.
bool is_elevated_administrator();
// The account name of `uid` from the password database, else "uid <n>".
std::string user_name_of(uid_t uid);
// The login shell of the account that runs the program (the real uid): the password database's
// shell field, else $SHELL; empty when neither names one.
std::string account_login_shell();

// Gives `path` (never followed through a link) owner root:root when running as root, and the
// mode of its rule: folders 0700 private, else 0755; files 0600 private, else 0644, or 0755 for a
// program (a file with an execute bit).
[[nodiscard]] SysError apply_machine_access(const std::filesystem::path& path, bool private_access);
// Creates a folder and its missing parents with their final modes: the folder 0700 when
// private, else 0755; missing parents 0755.
[[nodiscard]] SysError create_machine_directories(const std::filesystem::path& dir,
                                                  bool private_access);

// Whether root may trust what `path` holds: every element from "/" down must be owned by root (or
// the effective user) and not writable by group or others; from `trusted_top` (the machine root)
// down no element may be a link. Above `trusted_top` a sticky folder of root's (/tmp) is allowed.
// An element that does not exist yet ends the check. nullopt when safe, else "<element> <why>".
std::optional<std::string> untrusted_machine_path(const std::filesystem::path& path,
                                                  const std::filesystem::path& trusted_top);
// Whether root may run the program at `program`: the path as above, and the file it resolves to
// with every folder above that; for a script, its "#!" interpreter the same way. nullopt when
// safe, else "<element> <why>" ("the interpreter <path> of <script>: <element> <why>").
// `resolved` (may be null) gets the path without links, which is what must be run so that no link
// is read again.
std::optional<std::string> untrusted_machine_program(const std::filesystem::path& program,
                                                     const std::filesystem::path& trusted_top,
                                                     std::filesystem::path* resolved = nullptr);

}  // namespace tamrel::platform
