// The install steps stand above every other installer floor: nothing here is reported.
#include "installer/machine/service_step.h"
#include "installer/vscode/patch_plan.h"
#include "cli/dispatch.h"
