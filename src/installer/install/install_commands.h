// The two install roads: "install" runs the whole ordered feature list of the selected modules
// in one process, "install-step" runs one feature as the package's custom action. Both guard
// each feature by its module's flag and record its provider selection before it runs.
#pragma once

#include "foundation/arguments.h"
#include "installer/core/helper_log.h"

namespace tamrel {

// Returns 0 after the verdict lines; a hard feature's failure leaves as an error.
int run_install_command(const Arguments& args, InstallerHelperLog& log);
// Returns 0 when the feature ran, failed softly or a Cursor feature was skipped for want of a
// successful preflight; any refusal before the feature runs, and a hard failure, leave as errors.
int run_install_step_command(const Arguments& args, InstallerHelperLog& log);

}  // namespace tamrel
