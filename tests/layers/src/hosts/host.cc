// The programs stand above every floor: nothing here is reported.
#include "cli/dispatch.h"
#include "mcp/server.h"
