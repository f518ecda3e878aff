/*
 * Walks three fixed scopes and settles a restart status for each one whose saved lifecycle state
 * says the installer closed it. Codex is only marked as skipped, while the two editors must pass a
 * check of elevation and then of the executable before a detached start. The saved state therefore
 * has to exist before this runs, and each outcome is written back to it ahead of the log line that
 * reports it.
 */
#include "installer/providers/provider_app_restart.h"

#include <stdexcept>

#include "foundation/detached_start.h"
#include "foundation/file_text.h"
#include "installer/core/installer_files.h"
#include "installer/providers/app_lifecycle_state.h"

namespace tamrel {

namespace {

// Codex is started again only by its packaged identity, which a Linux install never has: it is
// never started from its program, so a Codex the close step ended stays closed.
void restart_codex(const InstallerLayout& layout, ProviderAppLifecycleState& state,
                   InstallerHelperLog& log) {
  state.restart_status = "missing_application_user_model_id";
  write_provider_app_lifecycle_state(layout, state, log);
  write_helper_log_line(
      log, "PROVIDER_APP_RESTART_SKIPPED scope=codex reason=missing_application_user_model_id");
}

void restart_editor(const InstallerLayout& layout, const std::string& scope,
                    ProviderAppLifecycleState& state, InstallerHelperLog& log) {
  // Started from an elevated installer the editor, and every extension in it, would run as root.
  if (is_process_elevated()) {
    state.restart_status = "not_safe";
    write_provider_app_lifecycle_state(layout, state, log);
    write_helper_log_line(
        log, "PROVIDER_APP_RESTART_SKIPPED scope=" + scope + " reason=installer_runs_as_root");
    return;
  }
  // Taken before the check so that the skip line can name the path that was refused; with no
  // recorded executable it ends in "executable=" and nothing more.
  const std::string executable = state.executable.string();
  if (state.executable.empty() || !is_existing_regular_file(state.executable)) {
    state.restart_status = "missing_executable";
    write_provider_app_lifecycle_state(layout, state, log);
    write_helper_log_line(log, "PROVIDER_APP_RESTART_SKIPPED scope=" + scope +
                                   " reason=missing_executable executable=" + executable);
    return;
  }
  write_helper_log_line(log,
                        "PROVIDER_APP_RESTART_BEGIN scope=" + scope + " executable=" + executable);
  const BoundedProcessResult start = start_detached_process_ansi(executable, {});
  // Only the exit code of the detached start decides this; nothing here waits to see whether the
  // editor stays open. If saving the state then throws, the start has already been made, and the
  // log shows BEGIN followed by a warning instead of END.
  state.restart_status = start.exit_code == 0 ? "restarted" : "failed";
  write_provider_app_lifecycle_state(layout, state, log);
  write_helper_log_line(log, "PROVIDER_APP_RESTART_END scope=" + scope +
                                 " result=" + state.restart_status +
                                 " exit_code=" + std::to_string(start.exit_code) +
                                 " detail=" + escape_log_value(start.output));
}

}  // namespace

void restart_provider_apps(const InstallerLayout& layout, InstallerHelperLog& log) {
  for (const std::string scope : {"codex", "vscode", "cursor"}) {
    try {
      ProviderAppLifecycleState state = read_provider_app_lifecycle_state(layout, scope);
      // A scope without this mark keeps its saved state as it was, and no application appears that
      // the installer did not close itself.
      if (!state.closed_by_installer) {
        write_helper_log_line(
            log, "PROVIDER_APP_RESTART_SKIPPED scope=" + scope + " reason=not_closed_by_installer");
        continue;
      }
      if (scope == "codex") {
        restart_codex(layout, state, log);
      } else {
        restart_editor(layout, scope, state, log);
      }
    } catch (const std::exception& error) {
      write_helper_log_line(log, "PROVIDER_APP_RESTART_WARNING scope=" + scope +
                                     " detail=" + escape_log_value(error.what()));
    }
  }
}

}  // namespace tamrel
