// Read-only console views of the agent registry: "list agents" and "doctor inventory".
#pragma once

#include <string>
#include <vector>

#include "cli/arguments.h"

namespace tamrel {

int run_list_agents_command(const Arguments& args);
int run_doctor_inventory_command(const Arguments& args);
// The ten local providers, in the order the doctor and the smoke test walk them.
const std::vector<std::string>& local_provider_keys();

}  // namespace tamrel
