// The "msi-rollback-cache-repair" feature: on the system it was made for, it gives the
// installation package's rollback folder back to the system account. No Linux install has that
// folder, so the step only records that it skipped.
#pragma once

#include "installer/core/helper_log.h"

namespace tamrel {

// Logs the begin line and the skip for an absent folder; never fails.
void repair_msi_rollback_cache(InstallerHelperLog& log);

}  // namespace tamrel
