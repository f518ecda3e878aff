// Process-wide set-up that every program's main runs first.
#pragma once

namespace tamrel::platform {

// Ignores SIGPIPE so that a closed pipe or socket is an error return, not a death.
void init_process();

}  // namespace tamrel::platform
