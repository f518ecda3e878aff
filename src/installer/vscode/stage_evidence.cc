/*
 * Turns the results of the snapshot, plan and simulation stages into flat evidence events. Each
 * builder takes a finished stage result, adds a summary event with totals, then walks the result's
 * main list and adds one event per element in list order. Values are written as text, with numbers
 * through std::to_string and flags through bool_text. The builders share no state, so they can be
 * called in any order, but a reader who wants the run in sequence must join the batches as
 * snapshot, plan, simulation.
 */
#include "installer/vscode/stage_evidence.h"

#include <string>

namespace tamrel {

// Apps, extension roots and running processes appear only as counts in the summary; targets are
// the one list that is also written out. An empty snapshot therefore gives a single event with
// target_count 0.
std::vector<VsCodeEvidenceEvent> vscode_snapshot_events(const VsCodeSnapshot& snapshot) {
  std::vector<VsCodeEvidenceEvent> events;
  push_evidence_event(
      events, make_evidence_event(
                  "vscode.snapshot.collected",
                  {{"collected_at", snapshot.collected_at},
                   {"app_count", std::to_string(snapshot.apps.size())},
                   {"target_count", std::to_string(snapshot.targets.size())},
                   {"extension_root_count", std::to_string(snapshot.extension_roots.size())},
                   {"running_process_count", std::to_string(snapshot.running_processes.size())}}));
  // Fields are written even when they hold nothing useful: a missing target still gives an event,
  // with an empty sha256 and its default size. Markers and issues are not part of the event. Tests
  // compare the key order and read fields by index, so a new key is not a free change.
  for (const VsCodePatchTarget& target : snapshot.targets) {
    push_evidence_event(
        events, make_evidence_event("vscode.snapshot.target",
                                    {{"role", vscode_target_role_name(target.role)},
                                     {"path", target.path.string()},
                                     {"app_root", target.app_root.string()},
                                     {"exists", bool_text(target.exists)},
                                     {"readable", bool_text(target.readable)},
                                     {"writable", bool_text(target.writable)},
                                     {"size", std::to_string(target.size)},
                                     {"sha256", target.sha256},
                                     {"patch_state", vscode_patch_state_name(target.patch_state)},
                                     {"diagnosis_status", target.diagnosis_status},
                                     {"diagnosis_detail", target.diagnosis_detail}}));
  }
  return events;
}

// The summary gives the plan's own status and flags as they stand. The plan-level reasons and the
// process names are not written, so the event alone does not explain a read-only conflict.
std::vector<VsCodeEvidenceEvent> vscode_plan_events(const VsCodePatchPlan& plan) {
  std::vector<VsCodeEvidenceEvent> events;
  push_evidence_event(
      events,
      make_evidence_event("vscode.plan.created",
                          {{"provider_selected", bool_text(plan.provider_selected)},
                           {"status", plan.status},
                           {"has_failure", bool_text(plan.has_failure)},
                           {"would_mutate", bool_text(plan.would_mutate)},
                           {"requires_process_close", bool_text(plan.requires_process_close)},
                           {"action_count", std::to_string(plan.actions.size())}}));
  // Skipped, failed and audit actions get an event like the others, with the decision in kind and
  // its cause in reason. An action without a target has an empty target_path.
  for (const VsCodePlanAction& action : plan.actions) {
    push_evidence_event(
        events,
        make_evidence_event("vscode.plan.action",
                            {{"kind", vscode_plan_action_kind_name(action.kind)},
                             {"strategy_id", action.strategy_id},
                             {"patch_family", vscode_patch_family_name(action.patch_family)},
                             {"target_role", vscode_target_role_name(action.target_role)},
                             {"target_path", action.target_path.string()},
                             {"required", bool_text(action.required)},
                             {"would_mutate", bool_text(action.would_mutate)},
                             {"requires_backup", bool_text(action.requires_backup)},
                             {"requires_process_close", bool_text(action.requires_process_close)},
                             {"reason", action.reason},
                             {"verification_rule", action.verification_rule},
                             {"rollback_rule", action.rollback_rule}}));
  }
  return events;
}

// For a safe run with two patched targets this gives 11 events: the summary with check_count 10
// and backup_count 2, then ten checks. Passed checks are written too, so the log shows what was
// tested and not just what failed.
std::vector<VsCodeEvidenceEvent> vscode_simulation_events(const VsCodePlanSimulation& simulation) {
  std::vector<VsCodeEvidenceEvent> events;
  push_evidence_event(
      events,
      make_evidence_event("vscode.simulation.completed",
                          {{"safe_to_execute", bool_text(simulation.safe_to_execute)},
                           {"would_mutate", bool_text(simulation.would_mutate)},
                           {"requires_process_close", bool_text(simulation.requires_process_close)},
                           {"check_count", std::to_string(simulation.checks.size())},
                           {"backup_count", std::to_string(simulation.backup_paths.size())}}));
  for (const VsCodeSimulationCheck& check : simulation.checks) {
    push_evidence_event(
        events, make_evidence_event("vscode.simulation.check", {{"passed", bool_text(check.passed)},
                                                                {"label", check.label},
                                                                {"detail", check.detail}}));
  }
  return events;
}

}  // namespace tamrel
