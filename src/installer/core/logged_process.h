// Child processes of the installer: run through the bounded runner with a begin line, one line
// per line of standard output and an end line in the helper log. The argument after "-i",
// "--key" or "-KeyPath" is shown as "<redacted>"; the child still gets it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "installer/core/helper_log.h"

namespace tamrel {

// The display command line: the executable and the arguments, space-separated, unquoted, with
// key arguments redacted.
std::string format_redacted_command_line(const std::filesystem::path& executable,
                                         const std::vector<std::string>& arguments);
// Runs the program and returns its exit code (-1 when it could not start); never throws for a
// failing child.
std::int32_t run_logged_child_process(InstallerHelperLog& log, const std::string& label,
                                      const std::string& executable,
                                      const std::vector<std::string>& arguments);

}  // namespace tamrel
