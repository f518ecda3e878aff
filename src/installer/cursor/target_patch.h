// The four changes to one Cursor installation: the MCP metadata patch, the bridge loader, the
// optional submit-handler hook and the workbench hook and commands, checked together. A
// failure on the installation puts its three files back as they were read and reports it.
#pragma once

#include <functional>
#include <string>

#include "installer/core/helper_log.h"
#include "installer/patching/patch_status.h"

namespace tamrel {

inline constexpr std::string_view kCursorSubmitHookLabel = "cursor.workbenchGlass.tamrelSubmitHook";

// Empty when the installation was patched; otherwise the unreadable entry ("app_root=<root>
// reason=<error>") of an installation whose files could not be read, which is left alone.
// `close_blockers` runs right before the first change. Any other failure restores the three
// files, writes a "fatal" status and is raised again; success writes a "patched" status.
std::string patch_cursor_target(const CursorPatchTargets& target,
                                const std::function<void()>& close_blockers,
                                InstallerHelperLog& log);

}  // namespace tamrel
