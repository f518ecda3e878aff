// The running process's own ids.
#pragma once

#include <sys/types.h>

namespace tamrel::platform {

long current_process_id();
// The real user id: whose files and peers count as the user's own.
uid_t current_user_id();

}  // namespace tamrel::platform
