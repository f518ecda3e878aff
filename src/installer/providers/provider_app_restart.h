// Brings back, at the end of an install sequence, the provider applications that its close step
// closed: a packaged Codex through application activation, VS Code and Cursor from their
// recorded executables.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/bounded_process.h"
#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"

namespace tamrel {

struct ProviderAppRestartOptions {
  int codex_checks = 100;
  std::chrono::milliseconds codex_check_interval{100};
};

// Handles "codex", "vscode" and "cursor" in turn; a failure of one scope is a warning line and
// the next is still handled.
void restart_provider_apps(const InstallerLayout& layout, InstallerHelperLog& log,
                           const ProviderAppRestartOptions& options = {});
// Never throws: a failed activation is in the result (exit code -1 or the HRESULT).
BoundedProcessResult activate_application_by_aumid(const std::string& application_user_model_id);
// "0x" and eight upper-case hexadecimal digits of the 32-bit value.
std::string format_hresult(std::int32_t value);

}  // namespace tamrel
