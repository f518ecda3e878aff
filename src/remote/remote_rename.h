// Renaming an agent on a remote node by running the node's own rename command over SSH.
#pragma once

#include <string>

#include "providers/create_rename_records.h"
#include "remote/remote_ssh.h"

namespace tamrel {

// The rename of registry rows of provider "remote".
RenameResult rename_remote_provider(const RenameRequest& request);
RenameResult rename_on_remote_node(const RenameRequest& request, const SshRunOptions& options = {});

// One word for a POSIX shell: quoted, each "'" written as "'\''".
std::string shell_single_quote(const std::string& text);
// Valid UTF-8 without control bytes or backslashes: what every login shell reads as the same
// single-quoted word.
bool is_shell_safe_remote_name(const std::string& name);

}  // namespace tamrel
