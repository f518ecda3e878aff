#include "installer/install/vscode_transaction_backups.h"

namespace tamrel {

// No VS Code patch writes a transaction journal yet, so there is never one to honour.
PathList verify_vscode_transaction_backups(const std::filesystem::path&, InstallerHelperLog& log) {
  write_helper_log_line(log, "VS Code transaction backup preservation: no active journal.");
  return {};
}

}  // namespace tamrel
