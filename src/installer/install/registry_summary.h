// What an installation leaves behind for the person reading its log: how many agents the
// user's registry holds per provider, and proof that the installed program starts and is the
// expected version before anything relies on it.
#pragma once

#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"

namespace tamrel {

// What "tamrel --version" of the installed program must print, surrounding blanks aside.
inline constexpr const char* kExpectedInstalledVersionOutput = "tamrel 0.1.0";

// Logs the totals and one line per provider (byte order of the trimmed provider text, "unknown"
// for a blank one). Never fails: a registry that cannot be read becomes a warning line.
void log_registry_summary(InstallerHelperLog& log);
// Runs the installed program with "--version" (its exit code is not examined) and, when
// `run_status` is set, with "status", which must exit 0. Throws when the program is missing,
// prints anything but the expected version, or its status run fails.
void verify_installed_runtime(const InstallerLayout& layout, InstallerHelperLog& log,
                              bool run_status);

}  // namespace tamrel
