/*
 * Stops one provider application's processes and records the progress in its stored lifecycle
 * state. The state must already exist; it moves to "closing" and ends as "ready" or "blocked".
 * Failures after "closing" is stored but before the close begins leave it at that value.
 */
#include "installer/providers/provider_app_close.h"

#include <stdexcept>

#include "installer/providers/app_lifecycle_state.h"

namespace tamrel {

namespace {

// The match is exact, and the runtime and relay scopes are refused.
ProviderProcessScope application_scope(const std::string& scope) {
  if (scope == "codex") return ProviderProcessScope::codex;
  if (scope == "vscode") return ProviderProcessScope::vscode;
  if (scope == "cursor") return ProviderProcessScope::cursor;
  throw std::runtime_error("unsupported provider app lifecycle scope: " + scope);
}

}  // namespace

void close_provider_app(const InstallerLayout& layout, const std::string& scope,
                        InstallerHelperLog& log, const ProcessCloseTimings& timings) {
  // Read before the scope is checked, so a missing state is reported first.
  ProviderAppLifecycleState state = read_provider_app_lifecycle_state(layout, scope);
  const ProviderProcessScope process_scope = application_scope(scope);
  const auto processes = inspect_provider_processes(process_scope);
  const auto executable = find_provider_app_executable(process_scope, processes);
  // With no program found, the path stored earlier is kept.
  if (!executable.empty()) state.executable = executable;
  state.close_attempted = true;
  state.close_status = "closing";
  write_provider_app_lifecycle_state(layout, state, log);
  write_helper_log_line(log, "PROVIDER_APP_CLOSE_BEGIN scope=" + scope +
                                 " selected_by_feature=true current_process_count=" +
                                 std::to_string(processes.size()) +
                                 " log_flushed_before_close=true");
  // closed_by_installer stays as read, so a rerun does not erase an earlier close.
  if (processes.empty()) {
    state.close_status = "ready";
    state.restart_status = "not_required";
    write_provider_app_lifecycle_state(layout, state, log);
    write_helper_log_line(log, "PROVIDER_APP_CLOSE_END scope=" + scope + " result=already_stopped");
    return;
  }
  try {
    close_scope_processes(process_scope, log, "selected-provider-" + scope, timings);
    // A fresh table also shows processes started during the close.
    const auto remaining = inspect_provider_processes(process_scope);
    if (!remaining.empty())
      throw std::runtime_error("provider processes remain after close; scope=" + scope +
                               " count=" + std::to_string(remaining.size()));
    state.closed_by_installer = true;
    state.close_status = "ready";
    state.restart_status = "pending";
    write_provider_app_lifecycle_state(layout, state, log);
    write_helper_log_line(log, "PROVIDER_APP_CLOSE_END scope=" + scope +
                                   " result=closed_by_installer restart_required=true");
  } catch (const std::exception& error) {
    const std::string message = error.what();
    state.close_status = "blocked";
    state.restart_status = "not_safe";
    // Stored before the rethrow, so the failure outlives this call.
    write_provider_app_lifecycle_state(layout, state, log);
    append_installer_warning(log, "provider-app-close-" + scope, message);
    throw;
  }
}

}  // namespace tamrel
