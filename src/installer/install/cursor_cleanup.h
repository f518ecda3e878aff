// "cleanup-cursor": takes the Cursor module's bridge extensions and MCP entries out of the
// user's Cursor setup. With "--finalize-uninstall-snapshot" it also deletes the rollback
// snapshot, but only after the uninstall restore left its marker there, and proves that nothing
// owned is left; with "--cursor-preflight-required" it runs only after a successful preflight.
#pragma once

#include "foundation/arguments.h"
#include "installer/core/helper_log.h"

namespace tamrel {

int run_cleanup_cursor(const Arguments& args, InstallerHelperLog& log);

}  // namespace tamrel
