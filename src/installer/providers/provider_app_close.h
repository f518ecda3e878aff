// The close step of one provider application before its files change: closes every process of
// the scope and records the outcome in the scope's lifecycle state for the gate and the restart.
#pragma once

#include <string>

#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"
#include "installer/providers/blocking_process_close.h"

namespace tamrel {

// Returns once the scope ("codex", "vscode" or "cursor") has no process left; throws when its
// state cannot be read, the scope is unknown, an inspection fails or processes survive.
void close_provider_app(const InstallerLayout& layout, const std::string& scope,
                        InstallerHelperLog& log, const ProcessCloseTimings& timings = {});

}  // namespace tamrel
