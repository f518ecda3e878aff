// The platform layer may call the system.
#include <unistd.h>

int g() { return static_cast<int>(::getuid()); }
