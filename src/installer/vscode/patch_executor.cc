/*
 * Carries out a VS Code patch plan as one journaled transaction. execute_vscode_transaction can
 * first restore a leftover transaction; run_transaction then checks permission, takes the backups,
 * writes the journal, patches the mutating actions and commits. The journal on disk links the two
 * outcomes: after an exception the catch block rereads it, not the copy in memory, to learn what
 * to restore. Backups and their hashes must therefore be on disk before the first target is
 * written. The helpers report trouble by throwing, and the entry point turns a std::exception into
 * a result.
 */
#include "installer/vscode/patch_executor.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "installer/vscode/agent_host_patch.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Shared by the whole process and not synchronised; null means no call. It runs between a target's
// write and its read-back, so whatever it does to the file is what verification sees.
void (*patch_written_hook)(const fs::path&) = nullptr;

[[noreturn]] void refuse(const char* message) {
  throw std::runtime_error(message);
}

// Comes before this run's first backup and journal write, so a refusal leaves the journal that was
// there. The first failing check supplies the message: an unselected provider with ReadOnly scope
// reports only the provider.
void refuse_disallowed_run(const VsCodeMutationIntent& intent, const VsCodePatchPlan& plan,
                           const VsCodePlanSimulation& simulation) {
  if (!intent.provider_selected) {
    refuse("VS Code executor refused to run because provider is not selected");
  }
  if (intent.mutation_scope != VsCodeMutationScope::ApplySelected) {
    refuse("VS Code executor refused to mutate without ApplySelected mutation scope");
  }
  if (plan.has_failure) refuse("VS Code executor refused plan with fail-before-mutation actions");
  if (!simulation.safe_to_execute) refuse("VS Code executor refused unsafe simulation");
  // Goes by the simulation's flag, not plan.requires_process_close, and checks permission only.
  if (simulation.requires_process_close && !intent.process_close_authorized) {
    refuse("VS Code executor refused process-close plan without authorization");
  }
}

// Patches one target in memory, writes it when the text changed and verifies the outcome. It
// throws without restoring anything; the rollback belongs to the catch block in
// execute_vscode_transaction.
void apply_action(const VsCodePlanAction& action, const fs::path& journal_path,
                  VsCodeTransactionJournal& journal, VsCodeExecutionResult& result) {
  // Saved before the target is touched, so a run cut short during the write leaves "applying" and
  // the backup list on disk.
  journal.phase = "applying";
  write_vscode_transaction_journal(journal_path, journal);
  const std::string original = read_patch_target(action.target_path);
  std::string text = original;
  switch (action.patch_family) {
    case VsCodePatchFamily::normal_session_context:
      apply_normal_session_patch(text, exact_session_wrapper());
      break;
    case VsCodePatchFamily::mcp_apps_client_call:
      apply_mcp_apps_client_call_patch(text);
      break;
    // Stops a family with no patch function before its target is written, for example an
    // untouched_provider_audit action marked as mutating.
    default:
      throw std::runtime_error("VS Code executor has no mutation implementation for patch family " +
                               std::string(vscode_patch_family_name(action.patch_family)));
  }
  const std::string target_text = action.target_path.string();
  // Equal text does not prove that the patch is present, so it is still verified. Nothing is
  // written and result.changed keeps its value.
  if (text == original) {
    verify_patched_target(action, text);
    push_evidence_event(result.events, make_evidence_event("vscode.executor.noop_verified",
                                                           {{"target_path", target_text},
                                                            {"strategy_id", action.strategy_id}}));
    return;
  }
  write_patch_target(action.target_path, text);
  if (patch_written_hook != nullptr) patch_written_hook(action.target_path);
  // Checks the bytes read back from disk, not the string in memory, so a damaged write is caught.
  // result.changed is set after this line, hence a target that fails here does not count as
  // changed.
  verify_patched_target(action, read_patch_target(action.target_path));
  result.changed = true;
  push_evidence_event(result.events, make_evidence_event("vscode.executor.target_patched",
                                                         {{"target_path", target_text},
                                                          {"strategy_id", action.strategy_id},
                                                          {"before_sha256", action.before_sha256},
                                                          {"after_sha256", sha256_hex(text)}}));
}

// Finishes the backups of both targets before patching either: a hash mismatch on the second is
// found while the first is still untouched.
void run_transaction(const VsCodeMutationIntent& intent, const VsCodePatchPlan& plan,
                     const VsCodePlanSimulation& simulation, const fs::path& journal_path,
                     VsCodeExecutionResult& result) {
  refuse_disallowed_run(intent, plan, simulation);
  VsCodeTransactionJournal journal;
  // The id names the backup folder: "run-1" puts the copies under vscode-patch-backups/run-1.
  journal.transaction_id = intent.run_id.empty() ? random_hex_id() : intent.run_id;
  journal.phase = "preparing";
  journal.selected = intent.provider_selected;
  for (const fs::path& path : simulation.backup_paths) {
    const std::optional<VsCodePlanAction> action = find_plan_action_for_path(plan, path);
    if (!action) {
      throw std::runtime_error("simulation requested backup for target not present in plan: " +
                               path.string());
    }
    const std::string hash = sha256_hex(read_patch_target(path));
    // The plan's hash comes from an earlier snapshot, so a difference means the file was edited in
    // between and the patch decision is stale. An empty before_sha256 skips the comparison.
    if (!action->before_sha256.empty() && action->before_sha256 != hash) {
      throw std::runtime_error("VS Code target hash changed after simulation: " + path.string());
    }
    const fs::path backup =
        make_transaction_backup_path(journal_path, path, journal.transaction_id);
    copy_transaction_file(path, backup);
    // Recorded after the copy succeeded, so the journal lists no backup that was not made.
    // Restoring compares the backup with this hash.
    journal.targets.push_back({path, backup, hash, "backup_created"});
  }
  // First journal write of this run. A failure before it leaves the previous run's journal in
  // place, and no target has been changed yet.
  write_vscode_transaction_journal(journal_path, journal);
  for (const VsCodePlanAction& action : plan.actions) {
    // Verify, skip and audit actions are passed over. If the plan has nothing else, an empty
    // transaction is committed and reported as "verified_noop".
    if (action.would_mutate) apply_action(action, journal_path, journal, result);
  }
  // Comes before result.ok, so an error while committing still reaches the rollback path.
  commit_vscode_transaction(journal_path, journal);
  result.ok = true;
  result.status = result.changed ? "patched" : "verified_noop";
  result.detail = "VS Code transaction completed";
  push_evidence_event(result.events, make_evidence_event("vscode.executor.completed",
                                                         {{"status", result.status},
                                                          {"changed", bool_text(result.changed)}}));
}

}  // namespace

void set_vscode_patch_written_hook_for_testing(void (*hook)(const fs::path&)) {
  patch_written_hook = hook;
}

std::optional<VsCodePlanAction> find_plan_action_for_path(const VsCodePatchPlan& plan,
                                                          const fs::path& path) {
  // Compares keys from path_text_key instead of the raw paths. With several actions for one path
  // the first in plan order is returned, as a copy.
  const std::string key = path_text_key(path);
  for (const VsCodePlanAction& action : plan.actions) {
    if (path_text_key(action.target_path) == key) return action;
  }
  return std::nullopt;
}

// The wrapper given to the check must be the one apply_action inserts; change both calls together.
void verify_patched_target(const VsCodePlanAction& action, const std::string& text) {
  if (action.patch_family == VsCodePatchFamily::normal_session_context &&
      !verify_normal_session_patch(text, exact_session_wrapper())) {
    throw std::runtime_error("normal session context verification failed after patch");
  }
  if (action.patch_family == VsCodePatchFamily::mcp_apps_client_call &&
      !verify_mcp_apps_client_call_patch(text)) {
    throw std::runtime_error("SDK clientCall verification failed after patch");
  }
}

void recover_previous_vscode_transaction(const fs::path& journal_path,
                                         std::vector<VsCodeEvidenceEvent>& events) {
  VsCodeTransactionJournal previous = read_vscode_transaction_journal(journal_path);
  // A closed journal is left alone: putting its backups back would undo a patch that was
  // committed.
  if (!is_active_vscode_transaction(previous)) return;
  restore_uncommitted_vscode_transaction(journal_path, previous);
  // Written after the restore, so an error during it leaves the journal without this mark. Here
  // committed means closed, not patched; it keeps the next run from restoring again.
  previous.phase = "restored_before_new_transaction";
  previous.committed = true;
  previous.failure_reason = "previous uncommitted transaction restored before new execution";
  write_vscode_transaction_journal(journal_path, previous);
  push_evidence_event(events, make_evidence_event("vscode.executor.recovered_previous_transaction",
                                                  {{"transaction_id", previous.transaction_id}}));
}

VsCodeExecutionResult execute_vscode_transaction(const VsCodeMutationIntent& intent,
                                                 const VsCodePatchPlan& plan,
                                                 const VsCodePlanSimulation& simulation,
                                                 const VsCodeExecutorOptions& options) {
  VsCodeExecutionResult result;
  // Lives outside the try so that the catch block can use it; it is still empty there if finding
  // the default path threw.
  fs::path journal_path = options.journal_path;
  try {
    if (journal_path.empty()) journal_path = default_vscode_journal_path();
    // Must precede this run's backups, or they would capture half-patched files. The plan's hashes
    // are older than this step, so if it changes a target's bytes, the hash check in
    // run_transaction can stop the run.
    if (options.recover_uncommitted)
      recover_previous_vscode_transaction(journal_path, result.events);
    run_transaction(intent, plan, simulation, journal_path, result);
  } catch (const std::exception& error) {
    const std::string message = error.what();
    result.ok = false;
    result.status = "failed";
    result.detail = message;
    // A second try keeps a rollback error from escaping and hiding the first one: detail then
    // reads "first error; rollback failed: second error".
    try {
      // The journal on disk says what to put back; before this run wrote its own, that is the
      // previous run's, which is active only when it was left uncommitted.
      if (journal_path.empty()) journal_path = default_vscode_journal_path();
      VsCodeTransactionJournal journal = read_vscode_transaction_journal(journal_path);
      if (is_active_vscode_transaction(journal)) {
        restore_uncommitted_vscode_transaction(journal_path, journal);
        journal.phase = "restored_after_failure";
        journal.failure_reason = message;
        journal.committed = true;
        write_vscode_transaction_journal(journal_path, journal);
        // Set once the files are restored and the journal is closed, so an error in either step
        // leaves it false.
        result.rolled_back = true;
        push_evidence_event(result.events, make_evidence_event("vscode.executor.rolled_back",
                                                               {{"reason", message}}));
      }
    } catch (const std::exception& rollback_error) {
      result.status = "rollback_failed";
      result.detail = message + "; rollback failed: " + rollback_error.what();
    }
    // Added last, after status has its final value; a successful rollback gives "rolled_back" and
    // then "failed".
    push_evidence_event(
        result.events, make_evidence_event("vscode.executor.failed",
                                           {{"status", result.status}, {"detail", result.detail}}));
  }
  return result;
}

}  // namespace tamrel
