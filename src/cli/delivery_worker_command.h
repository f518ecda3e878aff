// `tamrel delivery-worker`: started by the system itself to deliver one request file.
#pragma once

#include "cli/arguments.h"

namespace tamrel {

// Receives the words after the command word.
int run_delivery_worker_command(const Arguments& words);

}  // namespace tamrel
