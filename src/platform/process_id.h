// The running process's own id.
#pragma once

namespace tamrel::platform {

long current_process_id();

}  // namespace tamrel::platform
