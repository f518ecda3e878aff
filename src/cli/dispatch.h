// Command-line entry of `tamrel`: usage, version and the command table.
#pragma once

#include <string>
#include <vector>

namespace tamrel {

// Runs one invocation; the result is the process exit code.
int run_tamrel(const std::vector<std::string>& args);

}  // namespace tamrel
