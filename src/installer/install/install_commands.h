// The two install roads: "install" runs the whole ordered feature list of the selected modules
// in one process, "install-step" runs one feature as the package's custom action. Both guard
// each feature by its module's flag and record its provider selection before it runs.
#pragma once

#include "foundation/arguments.h"
#include "installer/core/helper_log.h"

namespace tamrel {

// The exit code of a run whose feature failed softly: the run went on, but something the user
// asked for was not done. 1 stays a fatal failure, 2 a usage error.
inline constexpr int kInstallerExitCompletedWithWarning = 3;

// After the verdict lines, one line per feature that failed softly; returns
// kInstallerExitCompletedWithWarning when one of them belongs to a selected module, else 0. A
// hard feature's failure leaves as an error.
int run_install_command(const Arguments& args, InstallerHelperLog& log);
// Returns 0 when the feature ran or a Cursor feature was skipped for want of a successful
// preflight, kInstallerExitCompletedWithWarning when it failed softly; any refusal before the
// feature runs, and a hard failure, leave as errors.
int run_install_step_command(const Arguments& args, InstallerHelperLog& log);

}  // namespace tamrel
