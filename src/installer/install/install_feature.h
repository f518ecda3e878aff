// The install feature executor: one dispatch on the feature id for both install commands. Each
// branch checks its preconditions (provider close done, installed program present, elevation)
// and then runs its step; the installed program and its artifact manifest are verified here.
#pragma once

#include <string>

#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"

namespace tamrel {

// Logs the begin line, runs the feature and logs the completed line. Throws the step's message,
// or "Unknown install feature: <id>" for an id it does not know (compared exactly).
void run_install_feature(const std::string& feature, const InstallerLayout& layout,
                         InstallerHelperLog& log, bool interactive);
// Features whose failure becomes a warning instead of ending the installation.
bool is_optional_install_feature(const std::string& feature);

}  // namespace tamrel
