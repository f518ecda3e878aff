// The only stage of a VS Code patch run that changes files: it refuses what the intent, plan or
// simulation does not allow, backs up every file it may change into a journaled transaction,
// patches and verifies each one, and on any failure puts the journal's backups back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "installer/vscode/patch_evidence.h"
#include "installer/vscode/plan_simulation.h"
#include "installer/vscode/transaction_journal.h"

namespace tamrel {

struct VsCodeExecutorOptions {
  std::filesystem::path journal_path;  // empty: the default journal
  bool recover_uncommitted = false;
};

struct VsCodeExecutionResult {
  bool ok = false;
  bool changed = false;
  bool rolled_back = false;
  std::string status;
  std::string detail;
  std::vector<VsCodeEvidenceEvent> events;
};

// Never throws for the run's own errors: they become a "failed" or "rollback_failed" result.
VsCodeExecutionResult execute_vscode_transaction(const VsCodeMutationIntent& intent,
                                                 const VsCodePatchPlan& plan,
                                                 const VsCodePlanSimulation& simulation,
                                                 const VsCodeExecutorOptions& options);
// Restores an active journal at `journal_path` and marks it "restored_before_new_transaction";
// the recovery event is added to `events`. Does nothing for a journal that is not active.
void recover_previous_vscode_transaction(const std::filesystem::path& journal_path,
                                         std::vector<VsCodeEvidenceEvent>& events);
// Throws "normal session context verification failed after patch" or "SDK clientCall
// verification failed after patch"; other families are not verified.
void verify_patched_target(const VsCodePlanAction& action, const std::string& text);
std::optional<VsCodePlanAction> find_plan_action_for_path(const VsCodePatchPlan& plan,
                                                          const std::filesystem::path& path);

}  // namespace tamrel
