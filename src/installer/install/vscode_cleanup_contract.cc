#include "installer/install/vscode_cleanup_contract.h"

namespace tamrel {

// No VS Code patch writes a transaction journal yet, so none can be owned.
void verify_vscode_cleanup_restore_contract(const InstallerLayout&, InstallerHelperLog& log) {
  write_helper_log_line(log,
                        "vscode_cleanup_restore_contract status=not_owned reason=journal_absent");
}

}  // namespace tamrel
