// `tamrel-sc`: the service control program, taking sc.exe's subcommands as the service commands
// use them and answering in sc.exe's lines.
#pragma once

#include <string>
#include <vector>

namespace tamrel {

// `args` without the program name. Returns the full result code (0 on success).
int run_sc_command(const std::vector<std::string>& args);

}  // namespace tamrel
