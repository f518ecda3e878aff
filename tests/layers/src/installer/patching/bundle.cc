// Planted for the floor check: each include of a higher installer floor must be reported.
#include "installer/core/helper_log.h"
#include "installer/cursor/patch_step.h"
#include "installer/patching/bundle.h"
#include "installer/providers/patch_targets.h"
#include "installer/install/install_feature.h"
