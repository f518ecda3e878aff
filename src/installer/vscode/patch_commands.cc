/*
 * Patches the VS Code agent host and Copilot SDK files, diagnoses them, and starts their restore
 * at uninstall. A patch command finds the targets, refuses early if a file cannot be replaced,
 * then enters a run that undoes earlier patches, takes a snapshot, plans, simulates and only then
 * executes. The stages signal failure by throwing, and the patch command turns that into a status
 * document, a warning, console text and exit code 1. Journal and evidence sit in one folder
 * derived from the status path, so runs must be given the same path for a later one to find the
 * earlier journal.
 */
#include "installer/vscode/patch_commands.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "installer/core/installer_entry.h"
#include "installer/core/installer_files.h"
#include "installer/patching/patch_status.h"
#include "installer/providers/blocking_process_close.h"
#include "installer/providers/patch_targets.h"
#include "installer/vscode/agent_host_patch.h"
#include "installer/vscode/patch_executor.h"
#include "installer/vscode/stage_evidence.h"
#include "installer/vscode/uninstall_restore.h"
#include "providers/vscode/patch_status_gates.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Only the status word and the reason carry content; the remaining fields go in empty or false, so
// this can be called before any target was found or analysed.
void write_failure_status(const fs::path& status_path, std::string_view status,
                          const std::string& reason, InstallerHelperLog& log) {
  write_vscode_patch_status(status_path, status, false, {}, {}, {}, "", "", "", "", std::nullopt,
                            reason, log);
}

// The time part has one-second resolution, so two runs within the same second share an id. A time
// of 10:20:30Z ends the id as 10_20_30Z.
std::string vscode_run_id() {
  std::string stamp = utc_timestamp();
  std::replace(stamp.begin(), stamp.end(), ':', '_');
  std::replace(stamp.begin(), stamp.end(), '-', '_');
  return "installer-vscode-" + stamp;
}

// Starts with a space because the caller appends it straight after the status value. The keys
// match those of print_analysis_lines, so a renamed count has to change in both.
std::string analysis_counts(const VsCodeStructuralPatchResult& result) {
  return " anchors=" + std::to_string(result.match_count) +
         " selected_offset=" + std::to_string(result.offset) +
         " file_size=" + std::to_string(result.text_size) +
         " attached_wrappers=" + std::to_string(result.attached_wrapper_count) +
         " current_wrappers=" + std::to_string(result.current_wrapper_count) +
         " legacy_wrappers=" + std::to_string(result.legacy_wrapper_count);
}

void print_analysis_lines(const VsCodeStructuralPatchResult& result) {
  std::cout << "anchors=" << result.match_count << '\n'
            << "selected_offset=" << result.offset << '\n'
            << "file_size=" << result.text_size << '\n'
            << "attached_wrappers=" << result.attached_wrapper_count << '\n'
            << "current_wrappers=" << result.current_wrapper_count << '\n'
            << "legacy_wrappers=" << result.legacy_wrapper_count << '\n';
}

// Any state other than these two counts as a pass, so a new failing state must be added here or
// the diagnosis exits with 0.
bool is_failing_diagnosis(const std::string& state) {
  return state == "missing_target" || state == "ambiguous";
}

void print_failed_loudly(const std::string& what, const std::string& reason,
                         const InstallerHelperLog& log) {
  std::cout << what << " failed loudly.\n"
            << "Reason: " << reason << '\n'
            << "Log: " << log.log_path.string() << '\n';
  std::cout.flush();
}

}  // namespace

// A bare file name has no parent, so the result is then empty and the journal and evidence names
// resolve against the working directory.
fs::path vscode_patch_run_folder(const fs::path& status_path) {
  return (status_path.empty() ? vscode_patch_status_path() : status_path).parent_path();
}

// Throws when the plan is refused or the execution fails. It writes no status document itself;
// that is left to the callers.
void run_vscode_intelligence(InstallerHelperLog& log, const fs::path& status_path) {
  VsCodeMutationIntent intent;
  intent.provider_selected = true;
  intent.mutation_scope = VsCodeMutationScope::ApplySelected;
  intent.process_close_authorized = true;
  intent.elevated = is_process_elevated();
  intent.run_id = vscode_run_id();

  const fs::path folder = vscode_patch_run_folder(status_path);
  const fs::path journal_path = folder / kVsCodeJournalFileName;
  const fs::path evidence_path = folder / kVsCodeEvidenceFileName;

  const VsCodeTransactionJournal baseline = read_vscode_transaction_journal(journal_path);
  // A committed journal means the last run finished and its targets carry the patch. They are put
  // back first so that the new plan starts from unpatched files; an uncommitted journal is left to
  // the recovery below.
  if (baseline.committed && !baseline.targets.empty()) {
    restore_vscode_transaction_targets(journal_path, baseline, true);
    write_helper_log_line(log, "vscode_intelligence_restored_committed_baseline transaction_id=" +
                                   baseline.transaction_id);
  }
  // An interrupted run's patched files go back before the snapshot, so that the plan sees
  // them as they were and patches them again instead of only verifying them.
  std::vector<VsCodeEvidenceEvent> events;
  recover_previous_vscode_transaction(journal_path, events);

  VsCodeSnapshotOptions snapshot_options;
  snapshot_options.discover_installations = true;
  snapshot_options.collect_extension_roots = true;
  snapshot_options.collect_running_processes = true;
  const VsCodeSnapshot snapshot = collect_vscode_snapshot(snapshot_options);
  const VsCodePatchPlan plan = plan_vscode_patch(intent, snapshot, vscode_patch_strategies());
  const VsCodePlanSimulation simulation = simulate_vscode_plan(intent, snapshot, plan);

  // Recovery events, if there are any, are already in the list, so the evidence reads in run
  // order: recovery, snapshot, plan, simulation. It is appended before the refusal check so that a
  // refused run still shows what it saw.
  for (VsCodeEvidenceEvent& event : vscode_snapshot_events(snapshot)) events.push_back(event);
  for (VsCodeEvidenceEvent& event : vscode_plan_events(plan)) events.push_back(event);
  for (VsCodeEvidenceEvent& event : vscode_simulation_events(simulation)) events.push_back(event);
  append_vscode_evidence(evidence_path, events);

  write_helper_log_line(log, "vscode_intelligence_plan status=" + plan.status +
                                 " selected=" + bool_text(intent.provider_selected) +
                                 " target_count=" + std::to_string(snapshot.targets.size()) +
                                 " action_count=" + std::to_string(plan.actions.size()) +
                                 " safe_to_execute=" + bool_text(simulation.safe_to_execute) +
                                 " evidence=" + evidence_path.string());
  // Both gates are needed: a plan can have status=planned and no failure while the simulation
  // still finds it unsafe to execute.
  if (plan.has_failure || !simulation.safe_to_execute) {
    throw std::runtime_error("VS Code intelligence plan refused mutation: status=" + plan.status +
                             " safe_to_execute=" + bool_text(simulation.safe_to_execute));
  }
  // Nothing is closed at this step; the need is only logged, with the selected provider's
  // lifecycle named as what meets it.
  if (simulation.requires_process_close) {
    write_helper_log_line(
        log, "vscode_intelligence_process_close satisfied_by=selected-provider-lifecycle");
  }
  VsCodeExecutorOptions executor_options;
  executor_options.journal_path = journal_path;
  executor_options.recover_uncommitted = true;
  const VsCodeExecutionResult result =
      execute_vscode_transaction(intent, plan, simulation, executor_options);
  // Comes before the check of result.ok, so a failed or rolled back execution leaves its events
  // and its log line too.
  if (!result.events.empty()) append_vscode_evidence(evidence_path, result.events);
  write_helper_log_line(
      log, "vscode_intelligence_execution status=" + result.status + " ok=" + bool_text(result.ok) +
               " changed=" + bool_text(result.changed) +
               " rolled_back=" + bool_text(result.rolled_back) + " detail=" + result.detail);
  if (!result.ok) {
    throw std::runtime_error("VS Code intelligence execution failed: " + result.detail);
  }
}

void refuse_unwritable_vscode_patch_targets(const std::vector<VsCodeAgentHostTarget>& targets,
                                            const fs::path& status_path, InstallerHelperLog& log) {
  PathList files;
  for (const VsCodeAgentHostTarget& target : targets) {
    files.insert(files.end(), {target.agent_host_main, target.copilot_sdk});
  }
  std::string reason;
  // The account check runs only when every file can be replaced, so the reason names one cause,
  // and the first refused file in target order, agent host before SDK.
  if (const fs::path refused = first_unreplaceable_file(files); !refused.empty()) {
    reason = "VS Code MCP host patch requires root because this user cannot write " +
             refused.string() + "; VS Code was not closed and nothing was changed.";
  } else {
    // A VS Code that another account runs from the same folder (a system-wide install patched
    // by root) holds these files, and its processes are not this install's to end.
    PathList installs;
    for (const VsCodeAgentHostTarget& target : targets) {
      // Two levels above the app root is the install folder: /usr/share/code/resources/app gives
      // /usr/share/code. Targets of one install add it once.
      add_unique_path(installs, target.app_root.parent_path().parent_path());
    }
    reason = other_accounts_blocking_refusal(ProviderProcessScope::vscode, installs,
                                             "VS Code MCP host patch");
  }
  if (reason.empty()) return;
  // Written before the throw because install_vscode_copilot_patch does not catch, and its caller
  // may not write a status.
  write_failure_status(status_path, "fatal", reason, log);
  throw std::runtime_error(reason);
}

int install_vscode_copilot_patch(InstallerHelperLog& log, const fs::path& status_path) {
  const std::vector<VsCodeAgentHostTarget> targets = find_vscode_agent_host_targets();
  if (targets.empty()) {
    const std::string reason = "No VS Code Copilot MCP patch target was found.";
    write_failure_status(status_path, "missing_target", reason, log);
    throw std::runtime_error(reason);
  }
  // Has to precede the run, which may already rewrite targets in its first steps when an earlier
  // journal calls for a restore.
  refuse_unwritable_vscode_patch_targets(targets, status_path, log);
  run_vscode_intelligence(log, status_path);
  write_helper_log_line(log, "VS Code Copilot metadata patch completed by intelligence engine.");
  return 0;
}

int run_patch_vscode_command(const Arguments& args, InstallerHelperLog& log) {
  const fs::path status_path = option_value_as_path(args, "--status-path");
  try {
    return install_vscode_copilot_patch(log, status_path);
  } catch (const std::exception& error) {
    // The exception ends here: the same text goes to the status document, the installer warnings
    // and the console, and the caller sees only exit code 1.
    write_failure_status(status_path, "fatal", error.what(), log);
    append_installer_warning(log, "vscode-patch", error.what());
    print_failed_loudly("Tamrel VS Code patch", error.what(), log);
    return 1;
  }
}

// Reads without changing anything. Only the agent host file is analysed, not the SDK beside it.
// Exit code 1 means no target was found or at least one is in a failing state.
int run_diagnose_vscode_patch_command(InstallerHelperLog& log) {
  const std::vector<VsCodeAgentHostTarget> targets = find_vscode_agent_host_targets();
  if (targets.empty()) {
    write_helper_log_line(log, "DIAGNOSE vscode-patch status=missing_target target_count=0");
    std::cout << "status=missing_target\n";
    std::cout.flush();
    return 1;
  }
  bool failing = false;
  for (const VsCodeAgentHostTarget& target : targets) {
    const std::string text = read_text_file(target.agent_host_main);
    // Taken over the same text that is analysed, so the hash and the counts describe the same
    // content even if the file changes meanwhile.
    const std::string hash = sha256_hex(text);
    const VsCodeStructuralPatchResult result =
        analyze_normal_session_patch(text, exact_session_wrapper());
    write_helper_log_line(log, "DIAGNOSE vscode-patch app_root=" + target.app_root.string() +
                                   " agent_host_main=" + target.agent_host_main.string() +
                                   " status=" + result.state + analysis_counts(result) +
                                   " hash=" + hash + " detail=" + result.detail);
    std::cout << "target=" << target.agent_host_main.string() << '\n'
              << "status=" << result.state << '\n';
    print_analysis_lines(result);
    std::cout << "hash=" << hash << '\n';
    // Remembered instead of returned at once, so the targets after a failing one are still logged
    // and printed.
    if (is_failing_diagnosis(result.state)) failing = true;
  }
  std::cout.flush();
  return failing ? 1 : 0;
}

int run_restore_vscode_uninstall_command(const Arguments& args, InstallerHelperLog& log) {
  write_helper_log_line(log, "vscode_uninstall_elevated_restore_begin");
  // An exception passes through to the caller, so a begin line without a completed line in the log
  // means the restore did not finish.
  restore_vscode_uninstall(option_value_as_path(args, "--journal-path"), log);
  write_helper_log_line(log, "vscode_uninstall_elevated_restore_completed");
  return 0;
}

}  // namespace tamrel
