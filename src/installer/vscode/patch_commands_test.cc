/*
 * Runs the patch pipeline on fabricated VS Code installs in a temporary folder and checks the file
 * contents, journal, evidence and log lines it leaves. The shared fixture points the environment
 * variables used for discovery and for the default status folder at that temporary folder, so it
 * has to exist before a test creates its apps. The cases go from a full run and its repetition
 * through a refused plan, an interrupted transaction and missing or unwritable targets to the
 * install feature and the install command, which must refuse before VS Code is closed.
 */
#include "installer/vscode/patch_commands.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "installer/install/install_commands.h"
#include "installer/install/install_feature.h"
#include "installer/providers/app_lifecycle_state.h"
#include "installer/vscode/agent_host_patch.h"
#include "installer/vscode/transaction_journal.h"
#include "platform/testing/platform_overrides.h"
#include "support/install_fixtures.h"
#include "support/installer_test_helpers.h"
#include "support/named_process.h"
#include "support/temp_dir.h"
#include "support/vscode_bundle_fixtures.h"
#include "support/vscode_install_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Member order matters. The temporary folder is built before the variables and paths that refer to
// it, and because destruction runs backwards, the log and the environment are released before the
// folder goes away.
struct RunFixture {
  testing::CapturedStdout quiet;
  platform::testing::ScopedElevation not_elevated{false};
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
  ScopedEnv profile{"USERPROFILE", (dir / "home").string()};
  ScopedEnv home{"HOME", (dir / "home").string()};
  // The machine-wide program folders get no value, so that discovery stays with what the test
  // creates.
  ScopedEnv program_files{"ProgramFiles", std::nullopt};
  ScopedEnv program_files_x86{"ProgramFiles(x86)", std::nullopt};
  // Must equal the default status folder under the redirected environment: the first test passes
  // an empty status path and still looks for its journal and evidence here.
  fs::path status_dir = dir / "Tamrel" / "status";
  fs::path status_path = status_dir / "vscode-patch.json";
  fs::path journal_path = status_dir / "vscode-patch-transaction.json";
  fs::path evidence_path = status_dir / "vscode-patch-evidence.jsonl";
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "test");

  std::vector<std::string> log_texts() {
    // Lines may still sit in the stream's buffer, and the file is read through a separate handle.
    log.stream.flush();
    return testing::helper_log_texts(log.log_path);
  }
  // Compares prefixes, so a test can leave out the variable tail of a line, such as a path or a
  // detail.
  bool logged(const std::string& prefix) {
    for (const auto& text : log_texts()) {
      if (text.starts_with(prefix)) return true;
    }
    return false;
  }
  std::vector<std::string> evidence_types() {
    std::vector<std::string> types;
    for (const auto& line : split_string(read_file(evidence_path), '\n')) {
      // The file ends with a line feed, so splitting yields an empty last piece that is not an
      // event.
      if (!line.empty()) types.push_back(json_string_field(line, "event_type"));
    }
    return types;
  }
};

// Counts exact matches, unlike logged, which takes a prefix. The cast gives an unsigned result to
// compare with literals such as 8u.
std::size_t count_of(const std::vector<std::string>& list, const std::string& text) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), text));
}

TEST(VsCodeIntelligenceRun, PatchesEveryLayoutAndRestartsFromTheBaseline) {
  RunFixture f;
  // 1.96.0 is created before 1.95.2, so the journal checks below can tell sorted order from
  // creation order.
  const std::vector<fs::path> apps = {
      testing::make_vscode_app(f.dir.path()),
      testing::make_vscode_app(f.dir.path(), "VSCode-linux-x64", "1.96.0"),
      testing::make_vscode_app(f.dir.path(), "VSCode-linux-x64", "1.95.2"),
      testing::make_vscode_app(f.dir.path(), "code-insiders", "1.97.0-insider"),
  };
  const std::string original_host = read_file(testing::agent_host_path(apps[0]));
  // Gives the snapshot a running process to count, which the non-zero check and the process close
  // log line below depend on. The count is not pinned to 1, since an editor open on the test
  // machine could add to it.
  testing::NamedProcess code(f.dir / "bin" / "code");

  run_vscode_intelligence(f.log, {});  // no status path: the default status folder
  for (const fs::path& app : apps) {
    EXPECT_TRUE(verify_normal_session_patch(read_file(testing::agent_host_path(app)),
                                            exact_session_wrapper()));
    EXPECT_TRUE(verify_mcp_apps_client_call_patch(read_file(testing::copilot_sdk_path(app))));
  }
  EXPECT_FALSE(fs::exists(f.status_path));
  const std::string evidence = read_file(f.evidence_path);
  const std::string collected = split_string(evidence, '\n')[0];
  EXPECT_EQ(json_string_field(collected, "event_type"), "vscode.snapshot.collected");
  EXPECT_EQ(json_string_field(collected, "app_count"), "4");
  // Two files are patched in each app, the agent host and the SDK, so four apps give eight
  // targets.
  EXPECT_EQ(json_string_field(collected, "target_count"), "8");
  EXPECT_NE(json_string_field(collected, "running_process_count"), "0");
  std::vector<std::string> types = f.evidence_types();
  // In order: the snapshot and its 8 targets, the plan and its 8 actions, the simulation and its 2
  // + 8 * 4 checks, then 8 patched targets and the completion, 62 in all. The plan therefore sits
  // at index 1 + 8 = 9 and the simulation at 9 + 1 + 8 = 18.
  ASSERT_EQ(types.size(), 1u + 8 + 1 + 8 + 1 + (2 + 8 * 4) + 8 + 1);
  EXPECT_EQ(types[9], "vscode.plan.created");
  EXPECT_EQ(types[18], "vscode.simulation.completed");
  EXPECT_EQ(count_of(types, "vscode.executor.target_patched"), 8u);
  EXPECT_EQ(types.back(), "vscode.executor.completed");

  // Agent hosts first, then SDKs; within each the classic folder first, then the version
  // folders in key order.
  const VsCodeTransactionJournal journal = read_vscode_transaction_journal(f.journal_path);
  ASSERT_EQ(journal.targets.size(), 8u);
  EXPECT_TRUE(journal.transaction_id.starts_with("installer-vscode-"));
  // The search starts at 17, the length of "installer-vscode-", because the hyphens of the prefix
  // itself would match.
  EXPECT_EQ(journal.transaction_id.find_first_of(":-", 17), std::string::npos);
  EXPECT_EQ(journal.targets[0].target_path, testing::agent_host_path(apps[0]));
  EXPECT_EQ(journal.targets[1].target_path, testing::agent_host_path(apps[2]));
  EXPECT_EQ(journal.targets[2].target_path, testing::agent_host_path(apps[1]));
  EXPECT_EQ(journal.targets[4].target_path, testing::copilot_sdk_path(apps[0]));
  // The 17 characters are the original file name and a dot; what follows in the backup name is
  // left unchecked.
  EXPECT_EQ(journal.targets[0].backup_path.filename().string().substr(0, 17), "agentHostMain.js.");
  EXPECT_EQ(read_file(journal.targets[0].backup_path), original_host);
  const std::vector<std::string> texts = f.log_texts();
  EXPECT_TRUE(
      f.logged("vscode_intelligence_plan status=planned selected=true target_count=8 "
               "action_count=8 safe_to_execute=true evidence=" +
               f.evidence_path.string()));
  EXPECT_TRUE(
      f.logged("vscode_intelligence_process_close satisfied_by=selected-provider-lifecycle"));
  EXPECT_TRUE(
      f.logged("vscode_intelligence_execution status=patched ok=true changed=true "
               "rolled_back=false detail=VS Code transaction completed"));

  // A second run starts from the committed baseline and patches it again.
  run_vscode_intelligence(f.log, f.status_path);
  // The id was read from the journal before the second run, so this shows that the first
  // transaction was the one restored.
  EXPECT_TRUE(f.logged("vscode_intelligence_restored_committed_baseline transaction_id=" +
                       journal.transaction_id));
  // Two identical lines with changed=true mean the second run patched again; had it found the
  // patch still in place, there would have been nothing to change.
  EXPECT_EQ(count_of(f.log_texts(),
                     "vscode_intelligence_execution status=patched ok=true "
                     "changed=true rolled_back=false detail=VS Code transaction "
                     "completed"),
            2u);
  EXPECT_FALSE(fs::exists(f.status_path));
}

TEST(VsCodeIntelligenceRun, RefusedPlanLeavesEvidenceAndNoChange) {
  RunFixture f;
  const fs::path app = testing::make_vscode_app(f.dir.path(), "VSCode-linux-x64", "", false);
  const std::string before = read_file(testing::agent_host_path(app));
  // The plan itself succeeds, as status=planned shows; it is the simulation that stops the run.
  EXPECT_EQ(message_of([&] { run_vscode_intelligence(f.log, f.status_path); }),
            "VS Code intelligence plan refused mutation: status=planned safe_to_execute=false");
  EXPECT_EQ(read_file(testing::agent_host_path(app)), before);
  // The 16 events were written although the run threw. The last bracket holds the simulation's
  // checks: two general ones, four for one target and three for the other. No executor event
  // follows.
  EXPECT_EQ(f.evidence_types().size(), 1u + 2 + 1 + 2 + 1 + (2 + 4 + 3));
  EXPECT_TRUE(f.logged("vscode_intelligence_plan status=planned"));
  // Without an execution line or a journal, the run ended before the executor was entered.
  EXPECT_FALSE(f.logged("vscode_intelligence_execution"));
  EXPECT_FALSE(fs::exists(f.journal_path));
}

TEST(VsCodeIntelligenceRun, InterruptedTransactionIsRecoveredBeforeTheSnapshot) {
  RunFixture f;
  const fs::path app = testing::make_vscode_app(f.dir.path());
  const fs::path host = testing::agent_host_path(app);
  const std::string original = read_file(host);
  // What a run killed while applying leaves: a patched agent host, its backup and an
  // "applying" journal.
  const fs::path backup = make_transaction_backup_path(f.journal_path, host, "killed-run");
  write_file(backup, original);
  std::string patched = original;
  apply_normal_session_patch(patched, exact_session_wrapper());
  write_file(host, patched);
  // The target still says backup_created although the host already holds the patch, as when a run
  // dies between writing the file and updating the journal. Only the host is listed, so the SDK
  // was not yet touched.
  write_file(f.journal_path,
             "{\n  \"schema_version\": \"1\",\n  \"transaction_id\": \"killed-run\",\n"
             "  \"phase\": \"applying\",\n  \"selected\": true,\n  \"committed\": false,\n"
             "  \"failure_reason\": \"\",\n  \"targets\": [\n    {\"target_path\":\"" +
                 host.string() + "\",\"backup_path\":\"" + backup.string() +
                 "\",\"before_sha256\":\"" + sha256_hex(original) +
                 "\",\"phase\":\"backup_created\"}\n  ]\n}\n");

  EXPECT_EQ(install_vscode_copilot_patch(f.log, f.status_path), 0);
  const std::vector<std::string> types = f.evidence_types();
  // Stops the test here if fewer than two events exist, since the next lines index into the list.
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "vscode.executor.recovered_previous_transaction");
  EXPECT_EQ(types[1], "vscode.snapshot.collected");
  // The executor is also told to recover uncommitted work, but the recovery before the snapshot
  // has left it nothing to do, so the event appears once.
  EXPECT_EQ(count_of(types, "vscode.executor.recovered_previous_transaction"), 1u);
  // Both files were patched anew; a host left as the killed run had it would have needed no patch.
  EXPECT_EQ(count_of(types, "vscode.executor.target_patched"), 2u);
  EXPECT_TRUE(f.logged("vscode_intelligence_execution status=patched ok=true changed=true"));
  EXPECT_TRUE(f.logged("VS Code Copilot metadata patch completed by intelligence engine."));
  EXPECT_TRUE(verify_normal_session_patch(read_file(host), exact_session_wrapper()));
  const VsCodeTransactionJournal journal = read_vscode_transaction_journal(f.journal_path);
  EXPECT_TRUE(journal.committed);
  ASSERT_EQ(journal.targets.size(), 2u);
  // The new transaction backed up the original bytes, not the interrupted run's patch.
  EXPECT_EQ(journal.targets[0].before_sha256, sha256_hex(original));
}

TEST(VsCodeIntelligenceRun, InstallStepWithoutTargetsWritesMissingTarget) {
  RunFixture f;
  EXPECT_EQ(message_of([&] { install_vscode_copilot_patch(f.log, f.status_path); }),
            "No VS Code Copilot MCP patch target was found.");
  const std::string status = read_file(f.status_path);
  EXPECT_EQ(json_string_field(status, "patch_status"), "missing_target");
  EXPECT_EQ(json_string_field(status, "fatal_reason"),
            "No VS Code Copilot MCP patch target was found.");

  // In a tree this user cannot write (root's /usr/share/code), naming the file.
  const fs::path app = testing::make_vscode_app(f.dir.path());
  // With the whole app folder unwritable, the message names the agent host, which is checked
  // first. With only the SDK unwritable, the check passes the agent host and names the SDK.
  for (const fs::path& unwritable : {app, testing::copilot_sdk_path(app)}) {
    platform::testing::ScopedUnwritablePaths root_owned({unwritable});
    const fs::path named = unwritable == app ? testing::agent_host_path(app) : unwritable;
    EXPECT_EQ(message_of([&] { install_vscode_copilot_patch(f.log, f.status_path); }),
              "VS Code MCP host patch requires root because this user cannot write " +
                  named.string() + "; VS Code was not closed and nothing was changed.");
    // The fatal status replaces the missing_target one that the first part of this test wrote to
    // the same path.
    EXPECT_EQ(json_string_field(read_file(f.status_path), "patch_status"), "fatal");
    EXPECT_FALSE(fs::exists(f.journal_path));
    EXPECT_EQ(read_file(testing::agent_host_path(app)), testing::agent_host_bundle());
  }
}

// The install feature patches only after the VS Code close of the same installation completed.
TEST(VsCodeIntelligenceRun, InstallFeatureFollowsTheCloseGate) {
  for (const std::string close_status : {"blocked", "ready"}) {
    SCOPED_TRACE(close_status);
    // Built anew in each round, so the ready case does not see the lifecycle state or log of the
    // blocked one.
    RunFixture f;
    const fs::path app = testing::make_vscode_app(f.dir.path());
    const std::string original = read_file(testing::agent_host_path(app));
    InstallerLayout layout;
    // The parent of the fixture's status folder, so the install feature leaves its journal where
    // the fixture looks for it.
    layout.install_root = f.dir / "Tamrel";
    ProviderAppLifecycleState state;
    state.scope = "vscode";
    state.close_attempted = true;
    state.close_status = close_status;
    write_provider_app_lifecycle_state(layout, state, f.log);
    const std::string error =
        message_of([&] { run_install_feature("vscode-copilot-patch", layout, f.log, false); });
    if (close_status == "blocked") {
      EXPECT_EQ(error,
                "VS Code patch mutation blocked because selected-provider close did not complete.");
      EXPECT_EQ(read_file(testing::agent_host_path(app)), original);
      EXPECT_FALSE(fs::exists(f.journal_path));
    } else {
      // The text message_of returns when the call did not throw.
      EXPECT_EQ(error, "(nothing raised)");
      EXPECT_TRUE(verify_normal_session_patch(read_file(testing::agent_host_path(app)),
                                              exact_session_wrapper()));
      EXPECT_TRUE(read_vscode_transaction_journal(f.journal_path).committed);
    }
  }
}

// A user's install with the VS Code patch over an editor in a root-owned tree refuses before its
// first step, so VS Code is never closed; without the patch's module the install goes ahead.
TEST(VsCodeIntelligenceRun, InstallRefusesAnUnwritableEditorBeforeClosingIt) {
  testing::InstallFixture f;
  const fs::path app = testing::make_vscode_app(f.home.home / ".local" / "share", "code");
  // Two levels above the app root is the install folder, so everything in the editor's tree counts
  // as unwritable.
  platform::testing::ScopedUnwritablePaths root_owned({app.parent_path().parent_path()});
  const testing::CommandRun refused =
      f.run(run_install_command, {"install", "--vscode-copilot-module-selected"});
  EXPECT_EQ(refused.error, "VS Code MCP host patch requires root because this user cannot write " +
                               testing::agent_host_path(app).string() +
                               "; VS Code was not closed and nothing was changed.");
  // No feature began, no close was recorded and no executable was installed: the refusal came
  // before the first step.
  EXPECT_TRUE(refused.lines_starting("Install feature begin: ").empty()) << refused.output;
  EXPECT_FALSE(fs::exists(f.status() / "provider-app-lifecycle-vscode.json"));
  EXPECT_FALSE(fs::exists(f.installed_exe()));
  EXPECT_EQ(read_file(testing::agent_host_path(app)), testing::agent_host_bundle());

  // The tree is still unwritable here, so the success shows that the check applies only when the
  // patch module is selected.
  const testing::CommandRun other = f.run(run_install_command, {"install"});
  EXPECT_EQ(other.error, "");
  EXPECT_EQ(other.exit_code, 0) << other.output;
}

}  // namespace
}  // namespace tamrel
