// Starts that nobody waits for: detached programs (delivery workers, create workers) and targets
// opened with the desktop opener. Success is exit_code 0 with output "started"; a failure has a
// non-zero exit_code and its text in `output`, never in `error`.
#pragma once

#include <string>
#include <vector>

#include "foundation/bounded_process.h"
#include "platform/process.h"

namespace tamrel {

// The child gets the caller's environment with each name of `clear_names` set empty and the
// nesting depth raised by one.
BoundedProcessResult start_detached_process(const std::string& executable,
                                            const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& clear_names);
// The caller's environment unchanged, depth included.
BoundedProcessResult start_detached_process_ansi(const std::string& executable,
                                                 const std::vector<std::string>& arguments);
BoundedProcessResult shell_open(const std::string& target,
                                int wait_ms = platform::kShellOpenWaitMs);

}  // namespace tamrel
