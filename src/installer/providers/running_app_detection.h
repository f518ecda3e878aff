// The first action of every install sequence: prunes old helper logs, lists the running
// processes that matter to the installation, starts each provider scope's lifecycle state
// afresh and leaves a plain-text snapshot of the inventory in the install root.
#pragma once

#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"

namespace tamrel {

// Throws on the first failing step; what was done before it stays.
void detect_running_apps(const InstallerLayout& layout, InstallerHelperLog& log);

}  // namespace tamrel
