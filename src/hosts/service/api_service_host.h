// `tamrel-api-service`: finds the machine root and its layout, takes "--config" and
// "--service-name", and hands the process to the service host under the service manager.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tamrel {

// The words after the program name → the process's result code (1063 from a console).
int service_host_main(const std::vector<std::string>& words);
// PROGRAMDATA's machine root ("Tamrel" under it), else /var/lib/Tamrel.
std::filesystem::path resolve_machine_root();
// The value after the first `name` that is not the last word; empty when there is none.
std::string host_option(const std::vector<std::string>& words, const std::string& name);

// The hosts never start themselves as a delivery child: unless TAMREL_EXE is set, it names the
// first of `tamrel` beside this program and `<state root>/bin/tamrel` that is a regular
// executable file, else "tamrel" (found on PATH). `own_program` is this program's file (empty:
// read from the process).
void point_delivery_at_cli_program(const std::filesystem::path& own_program = {});

}  // namespace tamrel
