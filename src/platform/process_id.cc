/*
 * Each call asks the system afresh; nothing is kept between calls.
 */
#include "platform/process_id.h"

#include <unistd.h>

namespace tamrel::platform {

long current_process_id() {
  return static_cast<long>(::getpid());
}

uid_t current_user_id() {
  return ::getuid();
}

}  // namespace tamrel::platform
