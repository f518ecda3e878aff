// Whether the installer recorded an unhealthy Copilot CLI metadata patch; the Copilot CLI
// services refuse to start the program over one.
#pragma once

#include <string>

namespace tamrel {

// True when the status document records an unhealthy patch; then `message`, when given, is
// set. A missing, unreadable or malformed document counts as healthy. Throws only when the
// state root cannot be resolved.
bool check_copilot_cli_patch_unhealthy(std::string* message = nullptr);
bool is_unhealthy_patch_status(const std::string& status);

}  // namespace tamrel
