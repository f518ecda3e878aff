// `tamrel-relay`: the API server in relay mode on its own, as "serve" and the serve options. Run
// by a service manager, it runs under the service host with a state of its own under "Relay".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "api/machine_service_state.h"
#include "api/service_layout.h"

namespace tamrel {

// The words after the program name → the exit code (1 with the usage text without "serve").
int relay_host_main(const std::vector<std::string>& words);

// The machine root of a relay started by a service manager, found as the machine service finds
// its own: the program in the relay's "Relay/bin" or in "Service/bin", else a `config` at the
// relay's configuration place under a machine root, else the default machine root.
std::filesystem::path relay_machine_root(const std::filesystem::path& program,
                                         const std::string& config);
// The relay's layout under the machine service's own: state, logs and configuration place in
// "Relay/state", the program folder "Relay/bin".
ServiceLayout relay_service_layout(const std::filesystem::path& root);
// Its private folders, made or checked as the machine service's are.
MachineStepResult prepare_relay_service_state(const ServiceLayout& layout);

}  // namespace tamrel
