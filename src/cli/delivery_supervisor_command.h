// `tamrel delivery-supervisor`: started by the delivery handoff for exact callback deliveries.
#pragma once

#include "cli/arguments.h"

namespace tamrel {

// Receives the words after the command word.
int run_delivery_supervisor_command(const Arguments& words);

}  // namespace tamrel
