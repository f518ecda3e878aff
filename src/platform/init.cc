#include "platform/init.h"

#include <signal.h>

namespace tamrel::platform {

void init_process() { signal(SIGPIPE, SIG_IGN); }

}  // namespace tamrel::platform
