// Publishes the active prompt's submit callback and draft data on a global of Cursor's
// workbench, one statement after the callback's definition, so the injected submit-active-draft
// command can press Cursor's own submit. Replaces the first form of that statement.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "installer/core/helper_log.h"

namespace tamrel {

inline constexpr std::string_view kActiveDraftHookLabel =
    "cursor.workbenchGlass.tamrelActiveDraftSubmitHook";
inline constexpr std::string_view kActiveDraftHookMarker =
    "globalThis.__tamrelCursorActiveDraftSubmit={version:2,getData:()=>";
inline constexpr std::string_view kActiveDraftLegacyMarker =
    "globalThis.__tamrelCursorActiveDraftSubmit={getData:()=>";

// Returns once the current hook stands exactly once in the bundle; throws otherwise.
void patch_active_draft_submit_hook(const std::filesystem::path& workbench,
                                    InstallerHelperLog& log);
// The same on the workbench's text, read already; true when it changed.
bool patch_active_draft_submit_hook_in(std::string& text, const std::filesystem::path& workbench,
                                       InstallerHelperLog& log);

}  // namespace tamrel
