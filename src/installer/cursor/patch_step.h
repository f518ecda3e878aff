// The Cursor patch step: waits for a quiet updater, refuses targets this user cannot write,
// closes Cursor, finds the installations
// again and patches them one at a time, recording each outcome in the Cursor patch status
// document. The process and discovery services it stands on come in through the environment.
#pragma once

#include <functional>

#include "installer/core/helper_log.h"
#include "installer/core/installer_files.h"
#include "installer/cursor/update_wait.h"

namespace tamrel {

struct CursorPatchEnvironment {
  CursorUpdateWaitOptions wait;  // observes Cursor's installations and updater
  // Closes Cursor's processes that block the paths (graceful, then forced); throws when some
  // survive. `close_all` runs once before the rediscovery, `close_blockers` before each change.
  std::function<void(InstallerHelperLog& log, const PathList& blocker_paths)> close_all;
  std::function<void(InstallerHelperLog& log, const PathList& blocker_paths)> close_blockers;
};

// Cursor's discovered installations and processes, closed for the label "cursor-patch".
CursorPatchEnvironment default_cursor_patch_environment();

// 0 when at least one installation was patched; every failure is raised after its status
// document was written.
int install_cursor_workbench_patch(InstallerHelperLog& log, const CursorPatchEnvironment& env);
// The "patch-cursor" command: a failure becomes a warning, three printed lines and exit 1.
int run_patch_cursor_command(InstallerHelperLog& log, const CursorPatchEnvironment& env);

}  // namespace tamrel
