// Starts the detached process that delivers an accepted message.
#pragma once

#include <filesystem>
#include <string>

#include "providers/delivery_records.h"

namespace tamrel {

// Writes the request file and starts "delivery-worker" (or "delivery-supervisor" for a bound
// exact callback) without waiting. Throws when the file cannot be written.
DeliveryResult hand_off_delivery(const DeliveryRequest& request);

// "tamrel-delivery-worker-<sanitized id>.json" in the private temporary folder.
std::filesystem::path delivery_request_file_name(const std::string& identifier);

// The program to run delivery commands with: TAMREL_EXE, the running program, the state
// root's bin/tamrel, then the bare name for the PATH search.
std::string locate_cli_executable();
// The same for a given running program. A host program (the per-user broker, the machine
// service, the relay) ignores the delivery words, so for a host `tamrel` beside it comes in
// place of the running program.
std::string locate_cli_executable_for(const std::filesystem::path& own);

}  // namespace tamrel
