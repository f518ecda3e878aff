// The installer's handler table: every command word and the function that runs it. It lives
// above the core so that each command family's library can add its rows here.
#include "installer/core/installer_entry.h"

#include <iostream>

#include "installer/cursor/patch_step.h"
#include "installer/machine/service_steps.h"
#include "installer/install/cleanup_command.h"
#include "installer/install/install_commands.h"

namespace tamrel {

const std::vector<InstallerCommand>& installer_command_table() {
  static const std::vector<InstallerCommand> table = {
      {"install", run_install_command},
      {"install-step", run_install_step_command},
      {"patch-cursor",
       [](const Arguments&, InstallerHelperLog& log) {
         return run_patch_cursor_command(log, default_cursor_patch_environment());
       }},
      {"remove-feature",
       [](const Arguments& args, InstallerHelperLog& log) {
         return run_remove_feature_command(args, log);
       }},
      {"cleanup", run_cleanup_command},
  };
  return table;
}

int installer_main(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (args.empty()) {
    print_installer_usage();
    return 2;
  }
  if (args.front() == "--version" || args.front() == "version") {
    std::cout << "tamrel-installer " << TAMREL_VERSION << '\n';
    std::cout.flush();
    return 0;
  }
  return run_installer(args, installer_command_table());
}

}  // namespace tamrel
