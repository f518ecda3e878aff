// Planted for the floor check: each include of a higher floor must be reported.
#include "foundation/reaches_up.h"

#include <string>

#include "platform/files.h"
#include "registry/agent_record.h"
// #include "cli/dispatch.h" is prose, not an include
