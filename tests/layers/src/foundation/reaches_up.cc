// Planted for the floor check: each include of a higher floor, quoted or bracketed, is reported.
#include "foundation/reaches_up.h"

#include <string>

#include "platform/files.h"
#include "registry/agent_record.h"
// #include "cli/dispatch.h" is prose, not an include
#include <pipeline/message_pipeline.h>
#include <nlohmann/json.hpp>
