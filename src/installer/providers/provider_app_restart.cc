#include "installer/providers/provider_app_restart.h"

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "foundation/command_line.h"
#include "foundation/detached_start.h"
#include "foundation/file_text.h"
#include "installer/core/installer_files.h"
#include "installer/providers/app_lifecycle_state.h"
#include "installer/providers/process_inspection.h"
#include "platform/desktop.h"
#include "platform/process_id.h"

namespace tamrel {

namespace {

void restart_codex(const InstallerLayout& layout, ProviderAppLifecycleState& state,
                   InstallerHelperLog& log, const ProviderAppRestartOptions& options) {
  if (state.application_user_model_id.empty()) {
    state.restart_status = "missing_application_user_model_id";
    write_provider_app_lifecycle_state(layout, state, log);
    write_helper_log_line(log,
                          "PROVIDER_APP_RESTART_SKIPPED scope=codex "
                          "reason=missing_application_user_model_id "
                          "direct_windowsapps_launch_forbidden=true");
    return;
  }
  write_helper_log_line(log,
                        "PROVIDER_APP_RESTART_BEGIN scope=codex method=aumid "
                        "application_user_model_id=" +
                            state.application_user_model_id +
                            " package_family_name=" + state.package_family_name);
  const BoundedProcessResult activation =
      activate_application_by_aumid(state.application_user_model_id);
  bool observed = false;
  if (activation.exit_code == 0) {
    for (int check = 0; check < options.codex_checks; ++check) {
      if (is_codex_app_process_running(state.application_user_model_id)) {
        observed = true;
        break;
      }
      std::this_thread::sleep_for(options.codex_check_interval);
    }
  }
  state.restart_status = activation.exit_code == 0 && observed ? "restarted" : "failed";
  write_provider_app_lifecycle_state(layout, state, log);
  write_helper_log_line(
      log, "PROVIDER_APP_RESTART_END scope=codex method=aumid result=" + state.restart_status +
               " activation_exit_code=" + std::to_string(activation.exit_code) +
               " matching_process_observed=" + (observed ? "true" : "false") + " detail=" +
               escape_log_value(activation.output.empty() ? activation.error : activation.output));
}

void restart_editor(const InstallerLayout& layout, const std::string& scope,
                    ProviderAppLifecycleState& state, InstallerHelperLog& log) {
  // Started from an elevated installer the editor, and every extension in it, would run as root.
  if (is_process_elevated()) {
    state.restart_status = "not_safe";
    write_provider_app_lifecycle_state(layout, state, log);
    write_helper_log_line(
        log, "PROVIDER_APP_RESTART_SKIPPED scope=" + scope + " reason=elevated_installer");
    return;
  }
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
  state.restart_status = start.exit_code == 0 ? "restarted" : "failed";
  write_provider_app_lifecycle_state(layout, state, log);
  write_helper_log_line(log, "PROVIDER_APP_RESTART_END scope=" + scope +
                                 " result=" + state.restart_status +
                                 " exit_code=" + std::to_string(start.exit_code) +
                                 " detail=" + escape_log_value(start.output));
}

}  // namespace

std::string format_hresult(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<std::uint32_t>(value));
  return text;
}

void restart_provider_apps(const InstallerLayout& layout, InstallerHelperLog& log,
                           const ProviderAppRestartOptions& options) {
  for (const std::string scope : {"codex", "vscode", "cursor"}) {
    try {
      ProviderAppLifecycleState state = read_provider_app_lifecycle_state(layout, scope);
      if (!state.closed_by_installer) {
        write_helper_log_line(
            log, "PROVIDER_APP_RESTART_SKIPPED scope=" + scope + " reason=not_closed_by_installer");
        continue;
      }
      if (scope == "codex") {
        restart_codex(layout, state, log, options);
      } else {
        restart_editor(layout, scope, state, log);
      }
    } catch (const std::exception& error) {
      write_helper_log_line(log, "PROVIDER_APP_RESTART_WARNING scope=" + scope +
                                     " detail=" + escape_log_value(error.what()));
    }
  }
}

BoundedProcessResult activate_application_by_aumid(const std::string& application_user_model_id) {
  BoundedProcessResult result;
  result.exit_code = -1;
  if (application_user_model_id.empty()) {
    fail_bounded_process_result(result, "application activation requires a nonempty AUMID");
    return result;
  }
  if (application_user_model_id.find('\0') != std::string::npos) {
    fail_bounded_process_result(result,
                                "application activation AUMID contains an embedded null character");
    return result;
  }
  std::u16string wide;
  try {
    wide = utf8_to_wide_argument(application_user_model_id);
  } catch (const std::exception& error) {
    fail_bounded_process_result(
        result, std::string("application activation AUMID conversion failed: ") + error.what());
    return result;
  }
  // The session of a process here is its user; root's is the system's session 0.
  const auto session = static_cast<std::uint32_t>(platform::current_user_id());
  if (session == 0) {
    fail_bounded_process_result(
        result,
        "application activation requires an interactive-user session; current session ID is 0");
    return result;
  }
  const platform::ApplicationActivation activation = platform::activate_packaged_application(wide);
  const std::string detail = "aumid=" + application_user_model_id +
                             " session_id=" + std::to_string(session) +
                             " activated_pid=" + std::to_string(activation.activated_pid) +
                             " activation_hresult=" + format_hresult(activation.activation) +
                             " foreground_hresult=" + format_hresult(activation.foreground) +
                             " com_initialize_hresult=" + format_hresult(activation.com_initialize);
  if (activation.activation < 0) {
    result.exit_code = activation.activation;
    fail_bounded_process_result(
        result, "IApplicationActivationManager::ActivateApplication failed: " + detail);
    return result;
  }
  result.exit_code = 0;
  result.output = "activated " + detail;
  return result;
}

}  // namespace tamrel
