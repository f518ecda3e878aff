// The check that an active VS Code patch transaction was put back before the cleanup removes
// anything.
#pragma once

#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"

namespace tamrel {

// Returns when no VS Code patch transaction is owned; throws when one is active and was not
// restored by the uninstall restore.
void verify_vscode_cleanup_restore_contract(const InstallerLayout& layout, InstallerHelperLog& log);

}  // namespace tamrel
