// Planted for the floor check: machine and vscode stand side by side; each reaching the other
// must be reported.
#include "installer/config/mcp_config_entries.h"
#include "installer/vscode/patch_plan.h"
