// No Cursor bundle is changed while Cursor's updater runs or an update lies staged: the wait
// returns only after the same set of installations was seen three times in a row with neither.
// Also the install folder of an app root, and the joined lists the log lines and messages show.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/core/helper_log.h"
#include "installer/core/installer_files.h"
#include "installer/patching/patch_status.h"

namespace tamrel {

using CursorTargetList = std::vector<CursorPatchTargets>;

// One look at Cursor's installations, taken fresh on every attempt.
struct CursorUpdateObservation {
  CursorTargetList targets;
  std::vector<std::string> updater_lines;  // one formatted line per running updater
  PathList staged_roots;
  CursorTargetList staged_targets;  // targets whose app root lies in a staged update
};

inline constexpr int kCursorUpdateWaitAttempts = 120;
inline constexpr int kCursorUpdateStableObservations = 3;

// Cursor's installations, updaters and staged updates as they are now.
CursorUpdateObservation observe_cursor_installations();

struct CursorUpdateWaitOptions {
  std::function<CursorUpdateObservation()> observe = observe_cursor_installations;
  int attempts = kCursorUpdateWaitAttempts;
  std::chrono::milliseconds pace{1000};
};

// The targets of the third quiet observation in a row with the same app roots; throws "Cursor
// updater or staged update layout did not settle before patch mutation. ..." after the last
// attempt. Errors of the observation pass through.
CursorTargetList wait_for_stable_cursor_patch_targets(InstallerHelperLog& log,
                                                      std::string_view phase,
                                                      const CursorUpdateWaitOptions& options);
CursorTargetList rediscover_cursor_patch_targets_after_close(
    InstallerHelperLog& log, const CursorUpdateWaitOptions& options);

// The install folder holding ".../resources/app"; a staging or version folder inside a folder
// named "cursor" or "microsoft vs code" gives that folder. Anything else comes back unchanged.
std::filesystem::path install_root_of_app_root(const std::filesystem::path& app_root);

// The elements joined with " | "; empty for an empty list.
std::string join_target_app_roots(const CursorTargetList& targets);
std::string join_paths(const PathList& paths);
std::string join_process_lines(const std::vector<std::string>& lines);

}  // namespace tamrel
