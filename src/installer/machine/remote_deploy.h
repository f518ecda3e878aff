// The deployment of the Linux payload to every enabled node of the node registry: packed with
// tar, copied with scp into a fresh folder under /tmp, installed by its own script, and removed
// from the node either way.
#pragma once

#include <filesystem>
#include <string>

#include "installer/core/helper_log.h"
#include "installer/machine/remote_nodes.h"

namespace tamrel {

// Wrapped in apostrophes; a value holding one is refused.
std::string quote_remote_shell_value(const std::string& value);
void check_remote_linux_payload(const std::filesystem::path& payload_dir);
void deploy_remote_nodes(const std::filesystem::path& payload_dir, InstallerHelperLog& log,
                         const RemoteStepOptions& options = {});

}  // namespace tamrel
