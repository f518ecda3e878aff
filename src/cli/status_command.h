// "tamrel status": version, state file locations, install manifest check and registry counts.
#pragma once

#include "cli/arguments.h"

namespace tamrel {

int run_status_command(const Arguments& args);

}  // namespace tamrel
