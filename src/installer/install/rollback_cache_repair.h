// The "msi-rollback-cache-repair" feature: gives the installation package's rollback folder back
// to the system account and the Administrators group, so later installations can write their
// rollback data. This system has no such folder, so the repair logs that it skipped.
#pragma once

#include "installer/core/helper_log.h"

namespace tamrel {

// Takes ownership, cuts inherited entries and grants full control, each tool run only after
// the one before it exited 0. A missing folder is success; a file in its place, or a tool that
// fails, throws.
void repair_msi_rollback_cache(InstallerHelperLog& log);

}  // namespace tamrel
