// The VS Code patch planner: a fixed catalog of patch strategies and the plan that turns a
// snapshot and the caller's intent into one action per target and strategy. Plain data: the
// simulation checks it, the evidence log writes it, and only the executor acts on it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "installer/vscode/target_snapshot.h"

namespace tamrel {

// Selects the patch and verification functions in the executor. unknown is the default and has
// neither, so an action whose family was not set cannot be applied.
enum class VsCodePatchFamily {
  unknown,
  normal_session_context,
  mcp_apps_client_call,
  untouched_provider_audit,
};

// Describes one kind of patch. The planner copies the id, family, role, required flag and the
// verification and rollback rules into actions, and combines the other flags with the action kind;
// anchors, markers, purpose and failure_rule stay here.
struct VsCodePatchStrategy {
  std::string strategy_id;
  VsCodePatchFamily patch_family = VsCodePatchFamily::unknown;
  VsCodeTargetRole target_role = VsCodeTargetRole::unknown;
  // Decides between fail and skip when a target is absent or cannot be patched.
  bool required = false;
  bool mutates = false;
  bool requires_process_close = false;
  bool requires_backup = false;
  std::vector<std::string> anchors;
  std::vector<std::string> context_anchors;
  std::vector<std::string> markers;
  std::string purpose;
  std::string verification_rule;
  std::string rollback_rule;
  std::string failure_rule;
};

enum class VsCodeMutationScope { ReadOnly, ApplySelected };

// The defaults permit nothing: an intent left as it is gets an audit plan and is refused by the
// executor.
struct VsCodeMutationIntent {
  bool provider_selected = false;
  VsCodeMutationScope mutation_scope = VsCodeMutationScope::ReadOnly;
  bool process_close_authorized = false;
  bool elevated = false;
  std::string run_id;
};

// Only plan_patch can lead to a write, and only fail sets the plan's has_failure.
enum class VsCodePlanActionKind { skip, audit_untouched, verify, plan_patch, fail };

struct VsCodePlanAction {
  VsCodePlanActionKind kind = VsCodePlanActionKind::skip;
  std::string strategy_id;
  VsCodePatchFamily patch_family = VsCodePatchFamily::unknown;
  VsCodeTargetRole target_role = VsCodeTargetRole::unknown;
  std::filesystem::path app_root;
  std::filesystem::path target_path;
  bool required = false;
  // The executor acts on this flag, not on kind. The two flags below are true only when it is.
  bool would_mutate = false;
  bool requires_backup = false;
  bool requires_process_close = false;
  std::string before_sha256;
  std::string reason;
  std::string verification_rule;
  std::string rollback_rule;
};

// The flags summarise actions and are kept in step by add_plan_action; changing the vector
// directly bypasses that.
struct VsCodePatchPlan {
  bool provider_selected = false;
  std::string status;
  bool has_failure = false;
  bool would_mutate = false;
  bool requires_process_close = false;
  std::vector<VsCodePlanAction> actions;
  // Filled when an action needs a process close; otherwise empty.
  std::vector<std::string> processes_to_close;
  std::vector<std::string> reasons;
};

struct VsCodeTargetAssessment {
  VsCodeTargetRole role = VsCodeTargetRole::unknown;
  std::filesystem::path path;
  VsCodePatchState patch_state = VsCodePatchState::unknown;
  // True for an untouched known shape, a current patch or a legacy Tamrel patch; otherwise reason
  // says what is in the way.
  bool supported = false;
  std::string reason;
  std::string diagnosis_status;
  std::string diagnosis_detail;
};

std::vector<VsCodePatchStrategy> vscode_patch_strategies();
VsCodePatchPlan plan_vscode_patch(const VsCodeMutationIntent& intent,
                                  const VsCodeSnapshot& snapshot,
                                  const std::vector<VsCodePatchStrategy>& strategies);
VsCodeTargetAssessment assess_vscode_target(const VsCodePatchTarget& target);
VsCodePlanAction make_vscode_plan_action(VsCodePlanActionKind kind,
                                         const VsCodePatchStrategy& strategy,
                                         const VsCodePatchTarget& target, std::string reason);
VsCodePlanAction make_missing_target_action(const VsCodePatchStrategy& strategy);
std::vector<VsCodePatchTarget> snapshot_targets_with_role(const VsCodeSnapshot& snapshot,
                                                          VsCodeTargetRole role);
// Takes the action by value and moves it into the plan after updating the flags.
void add_plan_action(VsCodePatchPlan& plan, VsCodePlanAction action);
// Updates the flags without storing the action; to do both, call add_plan_action.
void note_action_in_plan(VsCodePatchPlan& plan, const VsCodePlanAction& action);
const char* vscode_patch_family_name(VsCodePatchFamily family);
const char* vscode_plan_action_kind_name(VsCodePlanActionKind kind);

}  // namespace tamrel
