// The commands that patch or diagnose one agentHostMain.js directly with the session send
// patch, outside the planned transaction: no snapshot, no journal, no backup.
#pragma once

#include "foundation/arguments.h"
#include "installer/core/helper_log.h"

namespace tamrel {

inline constexpr const char* kNormalSessionSendLabel = "agentHost.normalSessionSendContext";

// --path (required), --status-path (the VS Code status document; also the failure document of
// a diagnosis). Exit 0, 1 (a failure, or a diagnosis that found no single target) or 2 (no
// --path).
int run_vscode_file_patch_command(const Arguments& args, InstallerHelperLog& log,
                                  bool diagnose_only);

}  // namespace tamrel
