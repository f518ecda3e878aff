// Planted for the floor check: each include of a higher floor must be reported.
#include "cli/dispatch.h"
#include "launcher/launcher.h"
