// The backups an unfinished VS Code patch transaction still needs, which the elevated "prepare"
// cleanup must leave in place.
#pragma once

#include <filesystem>

#include "installer/core/helper_log.h"
#include "installer/core/installer_files.h"

namespace tamrel {

// The backup files the transaction journal still names; empty while no journal is active.
PathList verify_vscode_transaction_backups(const std::filesystem::path& install_root,
                                           InstallerHelperLog& log);

}  // namespace tamrel
