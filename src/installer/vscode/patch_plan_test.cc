/*
 * Checks how a VS Code snapshot becomes a patch plan, how a dry run judges that plan, and which
 * evidence events the three stages give. Snapshots are built by hand from a role and a patch state
 * instead of being collected from a machine. plan_for runs them through the planner with the real
 * strategy catalog, and the result goes on to simulate_vscode_plan and the event builders. Many
 * assertions compare whole label lists or fixed indexes, so the order of actions, checks and event
 * fields is part of what is tested.
 */
#include "installer/vscode/patch_plan.h"

#include <gtest/gtest.h>

#include "foundation/text.h"
#include "installer/vscode/plan_simulation.h"
#include "installer/vscode/stage_evidence.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using Kind = VsCodePlanActionKind;
using State = VsCodePatchState;

// Derives the other fields from the state so they agree with it: missing gives exists=false,
// readable=false and an empty hash, unreadable gives an existing file without a hash, and other
// states give a readable file whose hash is 64 'a' characters. Size, writability, markers and
// issues keep their defaults.
VsCodePatchTarget target(VsCodeTargetRole role, State state, const std::string& root = "/vs/app",
                         std::string detail = "") {
  VsCodePatchTarget t;
  t.role = role;
  t.app_root = root;
  t.path = fs::path(root) /
           (role == VsCodeTargetRole::agent_host_main ? "agentHostMain.js" : "index.js");
  t.exists = state != State::missing;
  t.readable = t.exists && state != State::unreadable;
  t.sha256 = t.readable ? std::string(64, 'a') : "";
  t.patch_state = state;
  // The status is the state's own name, not the word a real diagnosis stores: an unpatched fixture
  // says unmodified_known_shape where diagnose_vscode_target would say needs_patch.
  t.diagnosis_status = vscode_patch_state_name(state);
  t.diagnosis_detail = std::move(detail);
  return t;
}

VsCodeSnapshot snapshot_of(std::vector<VsCodePatchTarget> targets) {
  VsCodeSnapshot snapshot;
  snapshot.collected_at = "2026-12-17T00:00:00Z";
  snapshot.targets = std::move(targets);
  return snapshot;
}

// The values are positional, so they depend on the member order of VsCodeMutationIntent. Provider
// selection and process-close authorization must both be true, or the run expected to be safe
// further down would fail its checks.
VsCodeMutationIntent selected_intent() {
  return {true, VsCodeMutationScope::ApplySelected, true, false, "run-1"};
}

VsCodePatchPlan plan_for(const VsCodeSnapshot& snapshot,
                         const VsCodeMutationIntent& intent = selected_intent()) {
  return plan_vscode_patch(intent, snapshot, vscode_patch_strategies());
}

std::vector<std::string> labels_of(const VsCodePlanSimulation& simulation, bool failed_only) {
  std::vector<std::string> labels;
  for (const auto& check : simulation.checks) {
    if (!failed_only || !check.passed) labels.push_back(check.label);
  }
  return labels;
}

// Pins the catalog order, since entries are read by index: the required strategy first, an
// optional mutating one with backup second, a non-mutating one with the unknown role last. The
// cast value 9 exercises the fallback family name.
TEST(VsCodePatchPlan, CatalogDecidesRolesAndFlags) {
  const auto strategies = vscode_patch_strategies();
  ASSERT_EQ(strategies.size(), 3u);
  EXPECT_EQ(strategies[0].strategy_id, "vscode.normal_session_context.structural.v1");
  EXPECT_TRUE(strategies[0].required);
  EXPECT_FALSE(strategies[1].required);
  EXPECT_TRUE(strategies[1].mutates && strategies[1].requires_backup);
  EXPECT_FALSE(strategies[2].mutates);
  EXPECT_EQ(strategies[2].target_role, VsCodeTargetRole::unknown);
  EXPECT_EQ(std::string(vscode_patch_family_name(static_cast<VsCodePatchFamily>(9))), "unknown");
}

// Each row pairs a host state with an SDK state and expects the host action first. The host is
// required, so a state that cannot be planned gives fail there; on the optional SDK it gives skip,
// and the plan status then follows the host.
TEST(VsCodePatchPlan, ActionPerTargetState) {
  struct Case {
    const char* name;
    State host;
    State sdk;
    Kind host_kind;
    Kind sdk_kind;
    const char* status;
    const char* sdk_reason;
  };
  const Case cases[] = {
      {"both unpatched", State::unmodified_known_shape, State::unmodified_known_shape,
       Kind::plan_patch, Kind::plan_patch, "planned",
       "target is supported and requires planned patch work"},
      {"both current", State::already_current, State::already_current, Kind::verify, Kind::verify,
       "verify_only", "target is already current and needs verification only"},
      {"legacy host", State::legacy_tamrel_patch, State::already_current, Kind::plan_patch,
       Kind::verify, "planned", "target is already current and needs verification only"},
      {"sdk missing", State::unmodified_known_shape, State::missing, Kind::plan_patch, Kind::skip,
       "planned", "optional target is missing"},
      {"sdk partial", State::already_current, State::partial_tamrel_patch, Kind::verify, Kind::skip,
       "verify_only", "target cannot be planned safely: partial_tamrel_patch"},
      {"host ambiguous", State::ambiguous, State::unmodified_known_shape, Kind::fail,
       Kind::plan_patch, "failed_before_mutation",
       "target is supported and requires planned patch work"},
      {"host unknown", State::unknown, State::already_current, Kind::fail, Kind::verify,
       "failed_before_mutation", "target is already current and needs verification only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VsCodePatchPlan plan =
        plan_for(snapshot_of({target(VsCodeTargetRole::agent_host_main, c.host),
                              target(VsCodeTargetRole::copilot_sdk, c.sdk)}));
    ASSERT_EQ(plan.actions.size(), 2u);
    EXPECT_EQ(plan.actions[0].kind, c.host_kind);
    EXPECT_EQ(plan.actions[1].kind, c.sdk_kind);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.actions[1].reason, c.sdk_reason);
    // The expected flag ignores failure. In the host ambiguous row the host fails but the SDK
    // still gets plan_patch, so would_mutate is true and both process names are listed although
    // the status is failed_before_mutation.
    const bool mutates = c.host_kind == Kind::plan_patch || c.sdk_kind == Kind::plan_patch;
    EXPECT_EQ(plan.would_mutate, mutates);
    const std::vector<std::string> closes =
        mutates ? std::vector<std::string>{"Code.exe", "Code - Insiders.exe"}
                : std::vector<std::string>{};
    EXPECT_EQ(plan.processes_to_close, closes);
    EXPECT_TRUE(plan.reasons.empty());
  }
}

// A refusal reason ends with the state word, and a detail= part follows only when the diagnosis
// gave a detail. The ambiguous host carries send_anchor_count=2, while the unreadable SDK with an
// empty detail ends after the state.
TEST(VsCodePatchPlan, RefusalReasonsCarryTheDiagnosis) {
  const VsCodePatchPlan ambiguous = plan_for(
      snapshot_of({target(VsCodeTargetRole::agent_host_main, State::ambiguous, "/vs/app",
                          "send_anchor_count=2"),
                   target(VsCodeTargetRole::copilot_sdk, State::unreadable, "/vs/app", "")}));
  EXPECT_EQ(ambiguous.actions[0].reason,
            "target cannot be planned safely: ambiguous detail=send_anchor_count=2");
  EXPECT_EQ(ambiguous.actions[1].reason, "target cannot be planned safely: unreadable");
  EXPECT_FALSE(ambiguous.actions[0].would_mutate);
  EXPECT_TRUE(ambiguous.has_failure);

  // An empty snapshot still yields a host action and an SDK action. With no target to point at,
  // the host action's path stays empty, a case the simulation has to accept for fail and skip.
  const VsCodePatchPlan none = plan_for(snapshot_of({}));
  ASSERT_EQ(none.actions.size(), 2u);
  EXPECT_EQ(none.actions[0].kind, Kind::fail);
  EXPECT_EQ(none.actions[0].reason, "required target is missing");
  EXPECT_EQ(none.actions[1].kind, Kind::skip);
  EXPECT_EQ(none.actions[1].reason, "optional target is missing");
  EXPECT_TRUE(none.actions[0].target_path.empty());
  EXPECT_EQ(none.status, "failed_before_mutation");
}

TEST(VsCodePatchPlan, UnselectedAndReadOnlyIntents) {
  const VsCodeSnapshot two =
      snapshot_of({target(VsCodeTargetRole::agent_host_main, State::unmodified_known_shape),
                   target(VsCodeTargetRole::copilot_sdk, State::missing)});
  // Without a selected provider the plan is an audit: two targets give two audit_untouched actions
  // with the unknown role, and an empty snapshot gives a single action that explains why nothing
  // is listed.
  VsCodeMutationIntent unselected = selected_intent();
  unselected.provider_selected = false;
  const VsCodePatchPlan audit = plan_for(two, unselected);
  EXPECT_EQ(audit.status, "untouched_audit");
  ASSERT_EQ(audit.actions.size(), 2u);
  for (const auto& action : audit.actions) {
    EXPECT_EQ(action.kind, Kind::audit_untouched);
    EXPECT_EQ(action.target_role, VsCodeTargetRole::unknown);
    EXPECT_FALSE(action.would_mutate);
  }
  EXPECT_TRUE(audit.reasons.empty());
  const VsCodePatchPlan audit_none = plan_for(snapshot_of({}), unselected);
  ASSERT_EQ(audit_none.actions.size(), 1u);
  EXPECT_EQ(audit_none.actions[0].reason,
            "VS Code provider is not selected and no VS Code targets were discovered");

  // Scope does not change the action kind: a read-only intent still gets plan_patch, and the
  // conflict is recorded in plan.reasons. The simulation then turns the same conflict into failed
  // checks.
  VsCodeMutationIntent read_only = selected_intent();
  read_only.mutation_scope = VsCodeMutationScope::ReadOnly;
  read_only.process_close_authorized = false;
  const VsCodePatchPlan plan = plan_for(two, read_only);
  EXPECT_EQ(plan.actions[0].kind, Kind::plan_patch);
  EXPECT_EQ(plan.reasons, (std::vector<std::string>{
                              "read_only_scope_produced_mutating_plan_for_later_executor_rejection",
                              "process_close_required_but_not_authorized"}));
  const VsCodePlanSimulation simulation = simulate_vscode_plan(read_only, two, plan);
  // The first two failures come from the SDK, which is missing yet has a path in the fixture and
  // so reaches the per-target checks. Its planned hash is empty, so no hash check is added. The
  // scope and process checks come last because they run after the action loop.
  EXPECT_EQ(labels_of(simulation, true),
            (std::vector<std::string>{"target_exists", "target_readable",
                                      "read_only_scope_rejects_mutation",
                                      "process_close_authorization"}));

  // A plan made for the selected provider, simulated for an unselected one.
  const VsCodePlanSimulation mismatch =
      simulate_vscode_plan(unselected, two, plan_for(two, selected_intent()));
  // The consistency check is added first. The unselected-provider check exists only for an
  // unselected intent, so here it takes index 1 and pushes plan_has_no_fail_actions to index 2.
  EXPECT_EQ(mismatch.checks[0].detail, "plan selected=true intent selected=false");
  EXPECT_EQ(labels_of(mismatch, true).front(), "intent_consistency");
  EXPECT_EQ(mismatch.checks[1].label, "unselected_provider_is_untouched");
  EXPECT_EQ(mismatch.checks[1].detail, "unselected provider plan contains mutating work");
}

TEST(VsCodePlanSimulation, ChecksBackupsAndProcesses) {
  const VsCodeSnapshot both =
      snapshot_of({target(VsCodeTargetRole::agent_host_main, State::unmodified_known_shape),
                   target(VsCodeTargetRole::copilot_sdk, State::unmodified_known_shape)});
  const VsCodePlanSimulation safe = simulate_vscode_plan(selected_intent(), both, plan_for(both));
  EXPECT_TRUE(safe.safe_to_execute);
  // Ten checks: two for the whole plan, then four for each of the two targets. The scope and
  // process-close checks are absent because they are added only when they fail.
  EXPECT_EQ(
      labels_of(safe, false),
      (std::vector<std::string>{"intent_consistency", "plan_has_no_fail_actions",
                                "target_present_in_snapshot", "target_exists", "target_readable",
                                "target_hash_matches_plan", "target_present_in_snapshot",
                                "target_exists", "target_readable", "target_hash_matches_plan"}));
  EXPECT_EQ(safe.backup_paths, (std::vector<fs::path>{both.targets[0].path, both.targets[1].path}));
  EXPECT_EQ(safe.processes_to_close, (std::vector<std::string>{"Code.exe", "Code - Insiders.exe"}));

  // The optional SDK is skipped, but its absence still makes the run unsafe.
  const VsCodeSnapshot no_sdk =
      snapshot_of({target(VsCodeTargetRole::agent_host_main, State::unmodified_known_shape),
                   target(VsCodeTargetRole::copilot_sdk, State::missing)});
  const VsCodePlanSimulation unsafe =
      simulate_vscode_plan(selected_intent(), no_sdk, plan_for(no_sdk));
  EXPECT_FALSE(unsafe.safe_to_execute);
  EXPECT_EQ(labels_of(unsafe, true),
            (std::vector<std::string>{"target_exists", "target_readable"}));

  // A snapshot changed after planning: the hash and a vanished target are caught.
  VsCodeSnapshot changed = both;
  changed.targets[0].sha256 = std::string(64, 'b');
  changed.targets.pop_back();
  // The host is still present and readable, so just its 'b' hash differs from the planned 'a'
  // hash. The SDK was popped from the snapshot, so it fails the presence check and the loop moves
  // on before testing its existence, readability or hash.
  EXPECT_EQ(labels_of(simulate_vscode_plan(selected_intent(), changed, plan_for(both)), true),
            (std::vector<std::string>{"target_hash_matches_plan", "target_present_in_snapshot"}));

  const VsCodeSnapshot none = snapshot_of({});
  const VsCodePlanSimulation nothing =
      simulate_vscode_plan(selected_intent(), none, plan_for(none));
  EXPECT_EQ(labels_of(nothing, true), std::vector<std::string>{"plan_has_no_fail_actions"});
  EXPECT_EQ(nothing.checks[1].detail, "reasoner produced fail-before-mutation actions");

  // Verify is not among the kinds that may lack a path, so an empty target_path fails the check
  // even though these actions do not mutate.
  VsCodePatchPlan verify_nowhere;
  verify_nowhere.provider_selected = true;
  VsCodePlanAction action;
  action.kind = Kind::verify;
  action.strategy_id = "s.v1";
  verify_nowhere.actions = {action, action};
  const VsCodePlanSimulation empty = simulate_vscode_plan(selected_intent(), none, verify_nowhere);
  EXPECT_EQ(empty.checks.back().label, "empty_target_allowed_only_for_non_mutating_actions");
  EXPECT_EQ(empty.checks.back().detail, "action=verify strategy=s.v1");
  EXPECT_FALSE(empty.safe_to_execute);

  // Two actions on one path (spelled differently): listed once, checked twice.
  VsCodePatchPlan twice = plan_for(both);
  twice.actions[1] = twice.actions[0];
  // Lexical normalization turns /vs/./app/agentHostMain.js into /vs/app/agentHostMain.js, so both
  // spellings share one key and find the same snapshot target. The path lists drop the second,
  // while the checks still add up to 2 + 2 * 4 = 10.
  twice.actions[1].target_path = "/vs/./app/agentHostMain.js";
  const VsCodePlanSimulation dup = simulate_vscode_plan(selected_intent(), both, twice);
  EXPECT_EQ(dup.target_paths.size(), 1u);
  EXPECT_EQ(dup.backup_paths.size(), 1u);
  EXPECT_EQ(dup.checks.size(), 10u);
}

TEST(VsCodePlanEvidence, StageEventsInOrder) {
  const VsCodeSnapshot both =
      snapshot_of({target(VsCodeTargetRole::agent_host_main, State::unmodified_known_shape),
                   target(VsCodeTargetRole::copilot_sdk, State::unmodified_known_shape)});
  const VsCodePatchPlan plan = plan_for(both);
  const VsCodePlanSimulation simulation = simulate_vscode_plan(selected_intent(), both, plan);
  std::vector<std::string> types;
  for (const auto& batch : {vscode_snapshot_events(both), vscode_plan_events(plan),
                            vscode_simulation_events(simulation)}) {
    for (const auto& event : batch) types.push_back(event.event_type);
  }
  // The sum follows the batches: snapshot summary and two targets, plan summary and two actions,
  // simulation summary and ten checks, 17 in total. The summaries therefore sit at indexes 0, 3
  // and 6.
  ASSERT_EQ(types.size(), 1u + 2 + 1 + 2 + 1 + 10);
  EXPECT_EQ(types[0], "vscode.snapshot.collected");
  EXPECT_EQ(types[3], "vscode.plan.created");
  EXPECT_EQ(types[6], "vscode.simulation.completed");
  // Copies the event out of the temporary vector; a reference to the element would dangle once
  // this statement ends.
  const auto target_event = vscode_snapshot_events(both)[1];
  std::vector<std::string> keys;
  for (const auto& [key, value] : target_event.fields) keys.push_back(key);
  EXPECT_EQ(join_strings(keys, ","),
            "role,path,app_root,exists,readable,writable,size,sha256,patch_state,"
            "diagnosis_status,diagnosis_detail");
  EXPECT_EQ(target_event.fields[0].second, "agent_host_main");
  EXPECT_EQ(target_event.fields[6].second, "0");
  const auto action_event = vscode_plan_events(plan)[1];
  EXPECT_EQ(action_event.fields[0], (std::pair<std::string, std::string>{"kind", "plan_patch"}));
  EXPECT_EQ(action_event.fields.size(), 12u);
  const auto completed = vscode_simulation_events(simulation)[0];
  // Two patched targets give two backup paths. The assertion reads the last field, so a field
  // added after backup_count would break it.
  EXPECT_EQ(completed.fields.back(), (std::pair<std::string, std::string>{"backup_count", "2"}));
}

}  // namespace
}  // namespace tamrel
