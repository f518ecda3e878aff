// Closes the processes of one scope that hold the files about to change: first asked to end,
// then ended by force, and an error naming every survivor when some remain.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "installer/core/helper_log.h"
#include "installer/core/installer_files.h"
#include "installer/providers/process_inspection.h"

namespace tamrel {

struct ProcessCloseTimings {
  std::chrono::milliseconds graceful_wait{10000};
  std::chrono::milliseconds termination_wait{5000};  // each forced end
  std::chrono::milliseconds final_wait{5000};
  std::chrono::milliseconds poll_interval{250};
};

// Closes every process of the scope whose image lies at or under a target path (every process
// of the scope with no targets). Throws "<label> blocked: processes still running after forced
// close: ..." when some survive, and passes inspection failures on. A process of another account
// that blocks a target is never signalled: the close refuses before it signals anything
// (other_accounts_blocking_refusal).
void close_blocking_processes(ProviderProcessScope scope, InstallerHelperLog& log,
                              const std::string& label, const PathList& target_paths,
                              const ProcessCloseTimings& timings = {});
void close_scope_processes(ProviderProcessScope scope, InstallerHelperLog& log,
                           const std::string& label, const ProcessCloseTimings& timings = {});
void close_cursor_patch_blockers(InstallerHelperLog& log, const PathList& target_paths,
                                 const ProcessCloseTimings& timings = {});
// True once no process of the scope blocks the targets; false when some still do at the end.
bool wait_for_blocking_processes_exit(
    ProviderProcessScope scope, const PathList& target_paths, std::chrono::milliseconds timeout,
    std::chrono::milliseconds poll_interval = ProcessCloseTimings{}.poll_interval);
// Why the step must not go on while processes of other accounts block the targets, naming each
// process, its user and the target it holds, and asking that user to close it; empty when none
// does. `what` starts the message ("cursor-patch", "VS Code MCP host patch").
std::string other_accounts_blocking_refusal(ProviderProcessScope scope,
                                            const PathList& target_paths, const std::string& what);
// The non-empty target paths joined with " | ".
std::string format_target_paths(const PathList& target_paths);
// Asks each listed process to end (SIGTERM), one log line each naming its owner.
void send_end_request_to_processes(const std::vector<ProviderProcessRecord>& close_list,
                                   InstallerHelperLog& log);

}  // namespace tamrel
