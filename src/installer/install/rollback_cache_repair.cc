#include "installer/install/rollback_cache_repair.h"

namespace tamrel {

void repair_msi_rollback_cache(InstallerHelperLog& log) {
  // The folder is a drive path with no counterpart here: its path stays empty in both lines.
  write_helper_log_line(log, "MSI_ROLLBACK_CACHE_REPAIR_BEGIN path=");
  write_helper_log_line(log, "MSI_ROLLBACK_CACHE_REPAIR_SKIPPED reason=absent path=");
}

}  // namespace tamrel
