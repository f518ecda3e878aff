/*
 * Runs the executor against a VS Code install built in a temporary folder. ExecutorFixture::run
 * goes through snapshot, plan, simulation and execution like a real run, and the tests then
 * compare files, events and the journal on disk with the originals read at the start. Failures are
 * provoked through the executor's hook, which spoils a target between its write and its
 * verification. The hook and backup_to_spoil are globals, so HookGuard resets both when a test
 * ends.
 */
#include "installer/vscode/patch_executor.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "installer/vscode/agent_host_patch.h"
#include "platform/testing/platform_overrides.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"
#include "support/test_seams.h"
#include "support/vscode_install_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Empty means that only the target is spoiled, which lets the rollback succeed.
fs::path backup_to_spoil;

// The host is patched first, so the first call already makes its verification fail and the SDK is
// not reached.
void spoil_written_target(const fs::path& target) {
  write_file(target, "spoiled");
  if (!backup_to_spoil.empty()) write_file(backup_to_spoil, "spoiled backup");
}

// Declare it before calling run(). The destructor also clears the backup path, which would
// otherwise carry over into the next test in the process.
struct HookGuard {
  explicit HookGuard(void (*hook)(const fs::path&)) {
    set_vscode_patch_written_hook_for_testing(hook);
  }
  ~HookGuard() {
    set_vscode_patch_written_hook_for_testing(nullptr);
    backup_to_spoil.clear();
  }
};

// Member order matters, as members are initialised from top to bottom: the folder must exist
// before the app is built in it, and the originals must be read before a run patches them.
struct ExecutorFixture {
  platform::testing::ScopedElevation not_elevated{false};
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
  ScopedEnv program_files{"ProgramFiles", std::nullopt};
  ScopedEnv program_files_x86{"ProgramFiles(x86)", std::nullopt};
  fs::path app = testing::make_vscode_app(dir.path());
  fs::path host = testing::agent_host_path(app);
  fs::path sdk = testing::copilot_sdk_path(app);
  std::string host_original = read_file(host);
  std::string sdk_original = read_file(sdk);
  fs::path journal_path = dir / "Tamrel" / "status" / "vscode-patch-transaction.json";

  // Takes a new snapshot on each call, so a second run plans from the files the first one left.
  // Scope and process closing are permitted; only selected varies. The final true turns on
  // recovery of an uncommitted transaction.
  VsCodeExecutionResult run(const std::string& run_id, bool selected = true) {
    VsCodeMutationIntent intent{selected, VsCodeMutationScope::ApplySelected, true, false, run_id};
    VsCodeSnapshotOptions options;
    options.discover_installations = true;
    const VsCodeSnapshot snapshot = collect_vscode_snapshot(options);
    const VsCodePatchPlan plan = plan_vscode_patch(intent, snapshot, vscode_patch_strategies());
    const VsCodePlanSimulation simulation = simulate_vscode_plan(intent, snapshot, plan);
    return execute_vscode_transaction(intent, plan, simulation, {journal_path, true});
  }
};

std::vector<std::string> event_types(const VsCodeExecutionResult& result) {
  std::vector<std::string> types;
  for (const auto& event : result.events) types.push_back(event.event_type);
  return types;
}

TEST(VsCodePatchExecutor, PatchesBothTargetsThenFindsThemCurrent) {
  ExecutorFixture f;
  const VsCodeExecutionResult first = f.run("run-1");
  ASSERT_TRUE(first.ok) << first.detail;
  EXPECT_EQ(first.status, "patched");
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.detail, "VS Code transaction completed");
  EXPECT_EQ(event_types(first), (std::vector<std::string>{"vscode.executor.target_patched",
                                                          "vscode.executor.target_patched",
                                                          "vscode.executor.completed"}));
  // Fields are read by position: target_path, strategy_id, before_sha256, after_sha256, so 2 and 3
  // are the hashes. Event 0 is the host because its strategy comes first in the catalog.
  EXPECT_EQ(first.events[0].fields[2].second, sha256_hex(f.host_original));
  EXPECT_EQ(first.events[0].fields[3].second, sha256_hex(read_file(f.host)));
  EXPECT_TRUE(verify_normal_session_patch(read_file(f.host), exact_session_wrapper()));
  EXPECT_TRUE(verify_mcp_apps_client_call_patch(read_file(f.sdk)));

  const VsCodeTransactionJournal journal = read_vscode_transaction_journal(f.journal_path);
  EXPECT_EQ(journal.transaction_id, "run-1");
  EXPECT_EQ(journal.phase, "committed");
  EXPECT_TRUE(journal.committed);
  ASSERT_EQ(journal.targets.size(), 2u);
  EXPECT_EQ(journal.targets[0].target_path, f.host);
  EXPECT_EQ(journal.targets[0].backup_path,
            make_transaction_backup_path(f.journal_path, f.host, "run-1"));
  // Pins the folder layout, which keeps the backups of different runs apart by their id.
  EXPECT_EQ(journal.targets[0].backup_path.parent_path(),
            f.journal_path.parent_path() / "vscode-patch-backups" / "run-1");
  EXPECT_EQ(read_file(journal.targets[0].backup_path), f.host_original);
  EXPECT_EQ(read_file(journal.targets[1].backup_path), f.sdk_original);
  EXPECT_EQ(journal.targets[1].before_sha256, sha256_hex(f.sdk_original));

  const std::string patched_host = read_file(f.host);
  // Both files are now current, so the plan only verifies them and neither is rewritten.
  const VsCodeExecutionResult second = f.run("run-2");
  ASSERT_TRUE(second.ok) << second.detail;
  EXPECT_EQ(second.status, "verified_noop");
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(read_file(f.host), patched_host);
  // With nothing to mutate no backup is requested, yet the journal is still replaced by one with
  // run-2's id and an empty target list.
  const VsCodeTransactionJournal empty = read_vscode_transaction_journal(f.journal_path);
  EXPECT_EQ(empty.transaction_id, "run-2");
  EXPECT_TRUE(empty.committed);
  EXPECT_TRUE(empty.targets.empty());
}

// A target that was written but does not verify must bring back the original bytes and close the
// journal.
TEST(VsCodePatchExecutor, FailedVerificationPutsTheOriginalsBack) {
  ExecutorFixture f;
  HookGuard hook(&spoil_written_target);
  const VsCodeExecutionResult result = f.run("run-1");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.status, "failed");
  EXPECT_TRUE(result.rolled_back);
  EXPECT_EQ(result.detail, "normal session context verification failed after patch");
  // No "target_patched" event: it is added after verification, which threw.
  EXPECT_EQ(event_types(result),
            (std::vector<std::string>{"vscode.executor.rolled_back", "vscode.executor.failed"}));
  EXPECT_EQ(read_file(f.host), f.host_original);
  EXPECT_EQ(read_file(f.sdk), f.sdk_original);
  const VsCodeTransactionJournal journal = read_vscode_transaction_journal(f.journal_path);
  EXPECT_EQ(journal.phase, "restored_after_failure");
  EXPECT_TRUE(journal.committed);
  EXPECT_EQ(journal.failure_reason, result.detail);
  // Two entries although only the host was written, because the backups are finished before
  // patching begins.
  EXPECT_EQ(journal.targets.size(), 2u);
}

TEST(VsCodePatchExecutor, SpoiledBackupMakesTheRollbackFail) {
  ExecutorFixture f;
  HookGuard hook(&spoil_written_target);
  // The path follows from journal, target and run id, so it is known before the run. Spoiling the
  // SDK's backup leaves the host's intact, which shows that one bad backup stops the whole
  // restore.
  backup_to_spoil = make_transaction_backup_path(f.journal_path, f.sdk, "run-1");
  const VsCodeExecutionResult result = f.run("run-1");
  EXPECT_EQ(result.status, "rollback_failed");
  EXPECT_FALSE(result.rolled_back);
  EXPECT_EQ(result.detail,
            "normal session context verification failed after patch; rollback failed: VS Code "
            "transaction backup hash mismatch for " +
                backup_to_spoil.string());
  // Nothing was restored: the backups are checked before any target is touched.
  EXPECT_EQ(read_file(f.host), "spoiled");
  // The closing phase is written after a successful restore, so the journal keeps the phase set
  // before the host was patched.
  EXPECT_EQ(read_vscode_transaction_journal(f.journal_path).phase, "applying");
}

// The catch block reads run-1's journal here, since the refused run wrote none. It is committed,
// so the patched host must survive.
TEST(VsCodePatchExecutor, RefusalAfterACommittedRunRestoresNothing) {
  ExecutorFixture f;
  ASSERT_TRUE(f.run("run-1").ok);
  const std::string patched = read_file(f.host);
  const VsCodeExecutionResult refused = f.run("run-2", false);
  EXPECT_EQ(refused.status, "failed");
  EXPECT_FALSE(refused.rolled_back);
  EXPECT_EQ(refused.detail, "VS Code executor refused to run because provider is not selected");
  EXPECT_EQ(read_file(f.host), patched);
  EXPECT_EQ(read_vscode_transaction_journal(f.journal_path).transaction_id, "run-1");
}

// Builds by hand what a run stopped in the middle of a write leaves behind: a good backup, an
// uncommitted journal and a damaged target.
TEST(VsCodePatchExecutor, RecoversAnInterruptedTransactionFirst) {
  ExecutorFixture f;
  VsCodeTransactionJournal interrupted;
  interrupted.transaction_id = "old";
  interrupted.phase = "applying";
  const fs::path backup = make_transaction_backup_path(f.journal_path, f.host, "old");
  copy_transaction_file(f.host, backup);
  // The hash is that of the original, not of the damaged file; it has to match the backup for the
  // restore to go through.
  interrupted.targets.push_back({f.host, backup, sha256_hex(f.host_original), "backup_created"});
  write_vscode_transaction_journal(f.journal_path, interrupted);
  write_file(f.host, "half patched");

  std::vector<VsCodeEvidenceEvent> events;
  recover_previous_vscode_transaction(f.journal_path, events);
  EXPECT_EQ(read_file(f.host), f.host_original);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "vscode.executor.recovered_previous_transaction");
  EXPECT_EQ(events[0].fields[0].second, "old");
  const VsCodeTransactionJournal recovered = read_vscode_transaction_journal(f.journal_path);
  EXPECT_EQ(recovered.phase, "restored_before_new_transaction");
  EXPECT_TRUE(recovered.committed);
  EXPECT_EQ(recovered.failure_reason,
            "previous uncommitted transaction restored before new execution");
  // The journal is now closed, so a second recovery must find nothing to do and add no event.
  events.clear();
  recover_previous_vscode_transaction(f.journal_path, events);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace tamrel
