/*
 * Judges a finished patch plan against the intent and the snapshot without opening a target file.
 * Plan-wide checks come first, then the checks of each action in plan order, then the scope and
 * process-close conflicts, and callers can rely on that order in the result. Every verdict goes
 * through add_simulation_check, which ties the check list to safe_to_execute. Along the way the
 * loop gathers the paths and process names that execution would touch, without duplicates.
 */
#include "installer/vscode/plan_simulation.h"

#include <algorithm>
#include <utility>

#include "installer/vscode/patch_evidence.h"

namespace tamrel {

// Works on the text alone, so "/vs/./app/x" and "/vs/app/x" give one key, but symbolic links are
// not resolved and letter case still counts.
std::string path_text_key(const std::filesystem::path& path) {
  return path.lexically_normal().string();
}

void add_simulation_check(VsCodePlanSimulation& simulation, bool passed, std::string label,
                          std::string detail) {
  // The flag starts true and can only be lowered here, so a later passing check cannot undo an
  // earlier failure.
  if (!passed) simulation.safe_to_execute = false;
  simulation.checks.push_back({passed, std::move(label), std::move(detail)});
}

std::optional<VsCodePatchTarget> find_snapshot_target(const VsCodeSnapshot& snapshot,
                                                      const std::filesystem::path& path) {
  const std::string key = path_text_key(path);
  for (const VsCodePatchTarget& target : snapshot.targets) {
    // The first match wins and is returned as a copy, so the result does not depend on the
    // snapshot's lifetime.
    if (path_text_key(target.path) == key) return target;
  }
  return std::nullopt;
}

void append_unique_path_text(std::vector<std::filesystem::path>& list,
                             const std::filesystem::path& path) {
  if (path.empty()) return;
  const std::string key = path_text_key(path);
  for (const auto& entry : list) {
    if (path_text_key(entry) == key) return;
  }
  // Stores the path as it was spelled on first sight, not its normalized key.
  list.push_back(path);
}

void append_unique_text(std::vector<std::string>& list, const std::string& text) {
  if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
  list.push_back(text);
}

VsCodePlanSimulation simulate_vscode_plan(const VsCodeMutationIntent& intent,
                                          const VsCodeSnapshot& snapshot,
                                          const VsCodePatchPlan& plan) {
  VsCodePlanSimulation simulation;
  // Both flags are taken from the plan, not worked out again from its actions; the last two checks
  // depend on them.
  simulation.would_mutate = plan.would_mutate;
  simulation.requires_process_close = plan.requires_process_close;
  add_simulation_check(simulation, plan.provider_selected == intent.provider_selected,
                       "intent_consistency",
                       std::string("plan selected=") + bool_text(plan.provider_selected) +
                           " intent selected=" + bool_text(intent.provider_selected));
  if (!intent.provider_selected) {
    // Any one of three signs counts, so an action marked plan_patch is caught even if its
    // would_mutate flag is false.
    const bool mutating = std::any_of(plan.actions.begin(), plan.actions.end(), [](const auto& a) {
      return a.would_mutate || a.kind == VsCodePlanActionKind::plan_patch ||
             a.requires_process_close;
    });
    add_simulation_check(simulation, !mutating, "unselected_provider_is_untouched",
                         mutating ? "unselected provider plan contains mutating work"
                                  : "unselected provider plan is audit-only");
  }
  add_simulation_check(simulation, !plan.has_failure, "plan_has_no_fail_actions",
                       plan.has_failure ? "reasoner produced fail-before-mutation actions"
                                        : "no fail-before-mutation actions");
  for (const VsCodePlanAction& action : plan.actions) {
    if (action.target_path.empty()) {
      // A fail action passes here because plan_has_no_fail_actions already judges it through
      // has_failure. Verify and plan_patch need a path.
      const bool allowed = action.kind == VsCodePlanActionKind::skip ||
                           action.kind == VsCodePlanActionKind::audit_untouched ||
                           action.kind == VsCodePlanActionKind::fail;
      add_simulation_check(simulation, allowed,
                           "empty_target_allowed_only_for_non_mutating_actions",
                           std::string("action=") + vscode_plan_action_kind_name(action.kind) +
                               " strategy=" + action.strategy_id);
      continue;
    }
    const std::string path_text = action.target_path.string();
    append_unique_path_text(simulation.target_paths, action.target_path);
    const std::optional<VsCodePatchTarget> target =
        find_snapshot_target(snapshot, action.target_path);
    add_simulation_check(simulation, target.has_value(), "target_present_in_snapshot", path_text);
    // Without a snapshot target there is nothing to compare. The path is already in target_paths,
    // but it adds no backup or process name.
    if (!target) continue;
    // These checks apply to skip actions too, so a skipped optional target that has a path but no
    // file still makes the run unsafe.
    add_simulation_check(simulation, target->exists, "target_exists", path_text);
    add_simulation_check(simulation, target->readable, "target_readable", path_text);
    if (!action.before_sha256.empty()) {
      add_simulation_check(simulation, target->sha256 == action.before_sha256,
                           "target_hash_matches_plan", path_text);
    }
    // Failed existence, readability or hash checks do not stop this step, so the lists can be
    // filled while safe_to_execute is false.
    if (action.would_mutate) {
      append_unique_path_text(simulation.backup_paths, action.target_path);
      if (action.requires_process_close) {
        for (const std::string& name : plan.processes_to_close) {
          append_unique_text(simulation.processes_to_close, name);
        }
      }
    }
  }
  // This check and the next are added only on conflict, so a passing run shows no entry for them.
  if (intent.mutation_scope == VsCodeMutationScope::ReadOnly && simulation.would_mutate) {
    add_simulation_check(simulation, false, "read_only_scope_rejects_mutation",
                         "plan would mutate while intent is read-only");
  }
  if (!intent.process_close_authorized && simulation.requires_process_close) {
    add_simulation_check(simulation, false, "process_close_authorization",
                         "plan requires process close but intent does not authorize it");
  }
  return simulation;
}

}  // namespace tamrel
