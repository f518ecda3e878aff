// Brings back, at the end of an install sequence, the provider applications that its close step
// closed: VS Code and Cursor from their recorded executables. Codex, which only its packaged
// identity may start, stays closed.
#pragma once

#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"

namespace tamrel {

// Handles "codex", "vscode" and "cursor" in turn; a failure of one scope is a warning line and
// the next is still handled.
void restart_provider_apps(const InstallerLayout& layout, InstallerHelperLog& log);

}  // namespace tamrel
