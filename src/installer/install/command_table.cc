// The installer's handler table: every command word and the function that runs it. It lives
// above the core so that each command family's library can add its rows here.
#include "installer/core/installer_entry.h"

#include <iostream>

#include "installer/core/module_authorization.h"
#include "installer/cursor/patch_step.h"
#include "installer/install/cleanup_command.h"
#include "installer/install/cursor_cleanup.h"
#include "installer/install/cursor_preflight.h"
#include "installer/install/cursor_rollback_snapshot.h"
#include "installer/install/install_commands.h"
#include "installer/machine/service_steps.h"
#include "installer/vscode/copilot_cli_patch.h"
#include "installer/vscode/file_patch_command.h"
#include "installer/vscode/patch_commands.h"

namespace tamrel {

// The static local is built on the first call and lives until the program ends, so the returned
// reference stays valid. Functions with the handler's two parameters are named directly, and a
// lambda adapts the others. cursor-preflight needs one because its third parameter is a default
// argument, which does not apply when a function is called through a stored pointer.
const std::vector<InstallerCommand>& installer_command_table() {
  static const std::vector<InstallerCommand> table = {
      {"cursor-preflight", [](const Arguments& args,
                              InstallerHelperLog& log) { return run_cursor_preflight(args, log); }},
      {"commit-cursor", commit_cursor_rollback_snapshot},
      {"rollback-cursor", run_rollback_cursor_command},
      {"restore-cursor-uninstall", run_restore_cursor_uninstall_command},
      {"cleanup-cursor", run_cleanup_cursor},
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
      {"patch-copilot-cli",
       [](const Arguments& args, InstallerHelperLog& log) {
         return install_copilot_cli_patch(log, option_value_as_path(args, "--status-path"));
       }},
      {"patch-copilot-cli-file", patch_copilot_cli_file},
      {"diagnose-vscode-file",
       [](const Arguments& args, InstallerHelperLog& log) {
         // The last argument separates the two commands that share this function: true diagnoses
         // and false patches. Swapping it would make the diagnosis change files.
         return run_vscode_file_patch_command(args, log, true);
       }},
      {"patch-vscode-file",
       [](const Arguments& args, InstallerHelperLog& log) {
         // Authorization comes before the patch and is given this row's own command word, so a
         // renamed row needs both strings changed.
         authorize_vscode_copilot_module_action(args, log, "patch-vscode-file");
         return run_vscode_file_patch_command(args, log, false);
       }},
      {"restore-vscode-uninstall", run_restore_vscode_uninstall_command},
      {"patch-vscode",
       [](const Arguments& args, InstallerHelperLog& log) {
         authorize_vscode_copilot_module_action(args, log, "patch-vscode");
         return run_patch_vscode_command(args, log);
       }},
      {"diagnose-vscode-patch",
       [](const Arguments&, InstallerHelperLog& log) {
         return run_diagnose_vscode_patch_command(log);
       }},
  };
  return table;
}

// Returns 2 when no command word was given, 0 for the version, and otherwise whatever
// run_installer returns.
int installer_main(int argc, char** argv) {
  Arguments args;
  // Starts at 1 to leave out the program name, so args.front() is the command word.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (args.empty()) {
    print_installer_usage(std::cerr);
    return 2;
  }
  // Answered before the table is consulted. The Cursor preflight runs the installer with
  // "--version" and compares the trimmed output exactly, so an added word here would block the
  // Cursor module.
  if (args.front() == "--version" || args.front() == "version") {
    std::cout << "tamrel-installer " << TAMREL_VERSION << '\n';
    std::cout.flush();
    return 0;
  }
  return run_installer(args, installer_command_table());
}

}  // namespace tamrel
