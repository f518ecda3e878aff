/*
 * Decides what should happen to each VS Code target without touching a file. plan_vscode_patch
 * pairs the strategies with the snapshot's targets by role, turns each target's patch state into
 * an action kind, and adds the action through add_plan_action, which also updates the plan's
 * summary flags. An unselected provider takes a separate early path that yields audit actions
 * alone. Problems are recorded in the plan as fail actions, a status and reasons; refusing to run
 * such a plan is left to the executor.
 */
#include "installer/vscode/patch_plan.h"

#include <algorithm>
#include <utility>

namespace tamrel {

// Builds a new list on each call. Its order is the order in which actions are planned and later
// executed, so the agent host comes before the SDK.
std::vector<VsCodePatchStrategy> vscode_patch_strategies() {
  // Sized up front so that the references taken below stay valid; growing the vector later could
  // leave them dangling.
  std::vector<VsCodePatchStrategy> strategies(3);
  VsCodePatchStrategy& session = strategies[0];
  session.strategy_id = "vscode.normal_session_context.structural.v1";
  session.patch_family = VsCodePatchFamily::normal_session_context;
  session.target_role = VsCodeTargetRole::agent_host_main;
  // Being required, this strategy fails the whole plan when its target is absent or in a state
  // that cannot be patched.
  session.required = session.mutates = session.requires_process_close = session.requires_backup =
      true;
  session.anchors = {"await this._wrapper.session.send(", "mcp.apps.setHostContext"};
  session.context_anchors = {"this._databaseRef.object.getMetadataObject", "customTitle"};
  session.markers = {"tamrelMeta", "setHostContext", "vscode_copilot_backed"};
  session.purpose =
      "Inject normal-session host context metadata before the live VS Code Copilot session send.";
  session.verification_rule =
      "Exactly one current Tamrel metadata prelude is present and legacy tamrelQuarnMeta is "
      "absent.";
  session.rollback_rule =
      "Restore the original agentHostMain.js bytes from the transaction backup on any failure.";
  session.failure_rule =
      "Fail before mutation when the send anchor is missing, ambiguous, or mixed with partial "
      "Tamrel state.";

  VsCodePatchStrategy& sdk = strategies[1];
  sdk.strategy_id = "vscode.mcp_apps_client_call.structural.v1";
  sdk.patch_family = VsCodePatchFamily::mcp_apps_client_call;
  sdk.target_role = VsCodeTargetRole::copilot_sdk;
  // Optional: an SDK that is absent or cannot be patched is skipped, and the agent host can still
  // be patched.
  sdk.required = false;
  sdk.mutates = sdk.requires_process_close = sdk.requires_backup = true;
  sdk.anchors = {"callMcpAppTool(", ".callTool({name:"};
  sdk.context_anchors = {"_meta", "originServerName"};
  sdk.markers = {"._meta!==void 0?{_meta:"};
  sdk.purpose =
      "Preserve minified variable names while forwarding options._meta through SDK clientCall.";
  sdk.verification_rule =
      "The SDK clientCall shape forwards _meta and remains idempotent on a second diagnosis.";
  sdk.rollback_rule =
      "Restore the original Copilot SDK index.js bytes from the transaction backup on any "
      "failure.";
  sdk.failure_rule =
      "Fail selected SDK patching before mutation when old and new shapes are mixed or "
      "duplicate anchors are present.";

  // mutates and the backup and process flags keep their false defaults, so an action made from
  // this entry cannot change a file.
  VsCodePatchStrategy& audit = strategies[2];
  audit.strategy_id = "vscode.unselected_provider.audit.v1";
  audit.patch_family = VsCodePatchFamily::untouched_provider_audit;
  audit.target_role = VsCodeTargetRole::unknown;
  audit.required = true;
  audit.verification_rule =
      "When VS Code is not selected, no VS Code file patch, extension install, MCP config, or "
      "process close is planned.";
  audit.failure_rule =
      "Fail the plan if any unselected-provider action would mutate VS Code state.";
  return strategies;
}

// Returns string literals, so the pointer stays valid and must not be freed. A new family needs a
// case here, or it shows as "unknown" in the executor's error text.
const char* vscode_patch_family_name(VsCodePatchFamily family) {
  switch (family) {
    case VsCodePatchFamily::normal_session_context:
      return "normal_session_context";
    case VsCodePatchFamily::mcp_apps_client_call:
      return "mcp_apps_client_call";
    case VsCodePatchFamily::untouched_provider_audit:
      return "untouched_provider_audit";
    default:
      return "unknown";
  }
}

const char* vscode_plan_action_kind_name(VsCodePlanActionKind kind) {
  switch (kind) {
    case VsCodePlanActionKind::skip:
      return "skip";
    case VsCodePlanActionKind::audit_untouched:
      return "audit_untouched";
    case VsCodePlanActionKind::verify:
      return "verify";
    case VsCodePlanActionKind::plan_patch:
      return "plan_patch";
    case VsCodePlanActionKind::fail:
      return "fail";
    default:
      return "unknown";
  }
}

// Puts the patch state into words. The planner uses only the reason and picks the action kind in
// its own switch, so a new state has to be handled in both places.
VsCodeTargetAssessment assess_vscode_target(const VsCodePatchTarget& target) {
  VsCodeTargetAssessment assessment;
  assessment.role = target.role;
  assessment.path = target.path;
  assessment.patch_state = target.patch_state;
  assessment.diagnosis_status = target.diagnosis_status;
  assessment.diagnosis_detail = target.diagnosis_detail;
  const std::string name = vscode_patch_state_name(target.patch_state);
  switch (target.patch_state) {
    case VsCodePatchState::unmodified_known_shape:
    case VsCodePatchState::already_current:
    case VsCodePatchState::legacy_tamrel_patch:
      assessment.supported = true;
      assessment.reason = "target has a supported diagnosis state: " + name;
      break;
    case VsCodePatchState::missing:
    case VsCodePatchState::unreadable:
    case VsCodePatchState::unsupported:
    case VsCodePatchState::partial_tamrel_patch:
    case VsCodePatchState::ambiguous:
      assessment.reason = "target cannot be planned safely: " + name;
      // An ambiguous target with detail "x" gives "target cannot be planned safely: ambiguous
      // detail=x"; without a detail the suffix is left out.
      if (!target.diagnosis_detail.empty()) {
        assessment.reason += " detail=" + target.diagnosis_detail;
      }
      break;
    default:
      assessment.reason = "target state is unknown";
  }
  return assessment;
}

// Combines the strategy's rules with the target's path and hash. The role is the strategy's, so an
// audit action carries unknown even for an agent host target.
VsCodePlanAction make_vscode_plan_action(VsCodePlanActionKind kind,
                                         const VsCodePatchStrategy& strategy,
                                         const VsCodePatchTarget& target, std::string reason) {
  VsCodePlanAction action;
  action.kind = kind;
  action.strategy_id = strategy.strategy_id;
  action.patch_family = strategy.patch_family;
  action.target_role = strategy.target_role;
  action.app_root = target.app_root;
  action.target_path = target.path;
  action.required = strategy.required;
  // Needs both the kind and the strategy to allow a change, and the next two flags build on it. A
  // verify action for the session strategy thus gets false for all three, although the strategy
  // itself asks for a backup and a process close.
  action.would_mutate = kind == VsCodePlanActionKind::plan_patch && strategy.mutates;
  action.requires_backup = action.would_mutate && strategy.requires_backup;
  action.requires_process_close = action.would_mutate && strategy.requires_process_close;
  // The executor compares this with the file just before backing it up; left empty, that
  // comparison is skipped.
  action.before_sha256 = target.sha256;
  action.reason = std::move(reason);
  action.verification_rule = strategy.verification_rule;
  action.rollback_rule = strategy.rollback_rule;
  return action;
}

// For a role with no target in the snapshot. The action has an empty path and hash, so its kind,
// fail or skip, is what counts.
VsCodePlanAction make_missing_target_action(const VsCodePatchStrategy& strategy) {
  VsCodePatchTarget empty;
  empty.role = strategy.target_role;
  return strategy.required ? make_vscode_plan_action(VsCodePlanActionKind::fail, strategy, empty,
                                                     "required target is missing")
                           : make_vscode_plan_action(VsCodePlanActionKind::skip, strategy, empty,
                                                     "optional target is missing");
}

std::vector<VsCodePatchTarget> snapshot_targets_with_role(const VsCodeSnapshot& snapshot,
                                                          VsCodeTargetRole role) {
  std::vector<VsCodePatchTarget> targets;
  for (const VsCodePatchTarget& target : snapshot.targets) {
    if (target.role == role) targets.push_back(target);
  }
  return targets;
}

// Flags are only ever raised, so one failing or mutating action marks the plan whatever comes
// after it.
void note_action_in_plan(VsCodePatchPlan& plan, const VsCodePlanAction& action) {
  if (action.kind == VsCodePlanActionKind::fail) plan.has_failure = true;
  if (action.would_mutate) plan.would_mutate = true;
  if (action.requires_process_close) {
    plan.requires_process_close = true;
    auto& names = plan.processes_to_close;
    // The two names are added together, so finding the first proves that the second is there;
    // several mutating actions still list each once.
    if (std::find(names.begin(), names.end(), "Code.exe") == names.end()) {
      names.emplace_back("Code.exe");
      names.emplace_back("Code - Insiders.exe");
    }
  }
}

// Notes the action before moving it, since it must not be read after the move. Pushing to
// plan.actions directly would leave the flags out of date.
void add_plan_action(VsCodePatchPlan& plan, VsCodePlanAction action) {
  note_action_in_plan(plan, action);
  plan.actions.push_back(std::move(action));
}

// Reports problems in the plan itself: callers must look at has_failure and reasons, as a returned
// plan may be one that cannot be run.
VsCodePatchPlan plan_vscode_patch(const VsCodeMutationIntent& intent,
                                  const VsCodeSnapshot& snapshot,
                                  const std::vector<VsCodePatchStrategy>& strategies) {
  VsCodePatchPlan plan;
  plan.provider_selected = intent.provider_selected;
  if (!intent.provider_selected) {
    plan.status = "untouched_audit";
    // Stays a default strategy when the list holds no audit entry. The actions then have an empty
    // strategy_id but still mutate nothing.
    VsCodePatchStrategy audit;
    for (const VsCodePatchStrategy& strategy : strategies) {
      if (strategy.patch_family == VsCodePatchFamily::untouched_provider_audit) {
        audit = strategy;
        break;
      }
    }
    for (const VsCodePatchTarget& target : snapshot.targets) {
      add_plan_action(plan, make_vscode_plan_action(
                                VsCodePlanActionKind::audit_untouched, audit, target,
                                "VS Code provider is not selected; target may be inspected only "
                                "for untouched audit evidence"));
    }
    // Leaves a trace even when nothing was discovered, so an audit plan has at least one action.
    if (snapshot.targets.empty()) {
      add_plan_action(plan, make_vscode_plan_action(
                                VsCodePlanActionKind::audit_untouched, audit, VsCodePatchTarget{},
                                "VS Code provider is not selected and no VS Code targets were "
                                "discovered"));
    }
    return plan;
  }
  plan.status = "planned";
  for (const VsCodePatchStrategy& strategy : strategies) {
    // This entry serves the unselected path above. Its role is unknown, so without the skip a
    // selected run with no such target would fail, as the entry is required.
    if (strategy.patch_family == VsCodePatchFamily::untouched_provider_audit) continue;
    const std::vector<VsCodePatchTarget> targets =
        snapshot_targets_with_role(snapshot, strategy.target_role);
    if (targets.empty()) {
      add_plan_action(plan, make_missing_target_action(strategy));
      continue;
    }
    // Several installs give several targets with one role, and each gets its own action. One
    // unusable target of a required strategy fails the plan for the others too.
    for (const VsCodePatchTarget& target : targets) {
      const VsCodeTargetAssessment assessment = assess_vscode_target(target);
      VsCodePlanActionKind kind;
      std::string reason;
      switch (target.patch_state) {
        case VsCodePatchState::already_current:
          kind = VsCodePlanActionKind::verify;
          reason = "target is already current and needs verification only";
          break;
        case VsCodePatchState::unmodified_known_shape:
        // An older Tamrel patch is treated like an untouched file: both need a write, so both get
        // a backup and a hash check.
        case VsCodePatchState::legacy_tamrel_patch:
          kind = VsCodePlanActionKind::plan_patch;
          reason = "target is supported and requires planned patch work";
          break;
        case VsCodePatchState::missing:
          kind = strategy.required ? VsCodePlanActionKind::fail : VsCodePlanActionKind::skip;
          reason = strategy.required ? assessment.reason : "optional target is missing";
          break;
        // Covers unreadable, unsupported, partial, ambiguous and unknown states. For the optional
        // SDK an ambiguous file becomes a skip that keeps the assessment's reason; for the agent
        // host it becomes a fail.
        default:
          kind = strategy.required ? VsCodePlanActionKind::fail : VsCodePlanActionKind::skip;
          reason = assessment.reason;
      }
      add_plan_action(plan, make_vscode_plan_action(kind, strategy, target, std::move(reason)));
    }
  }
  // Failure outranks mutation: one plan_patch and one fail give "failed_before_mutation", and the
  // executor then refuses both actions.
  if (plan.has_failure) {
    plan.status = "failed_before_mutation";
  } else if (!plan.would_mutate) {
    plan.status = "verify_only";
  }
  // Only notes the conflict. The mutating actions stay in the plan for inspection, and the
  // executor's scope check is what stops them.
  if (intent.mutation_scope == VsCodeMutationScope::ReadOnly && plan.would_mutate) {
    plan.reasons.emplace_back(
        "read_only_scope_produced_mutating_plan_for_later_executor_rejection");
  }
  // Independent of the scope check above, so a read-only run without authorization can carry both
  // reasons.
  if (!intent.process_close_authorized && plan.requires_process_close) {
    plan.reasons.emplace_back("process_close_required_but_not_authorized");
  }
  return plan;
}

}  // namespace tamrel
