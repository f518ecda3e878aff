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

// The relay's layout under the machine service's own: state, logs and configuration place in
// "Relay/state", the program folder "Relay/bin".
ServiceLayout relay_service_layout(const std::filesystem::path& root);
// Its private folders, made or checked as the machine service's are.
MachineStepResult prepare_relay_service_state(const ServiceLayout& layout);

}  // namespace tamrel
