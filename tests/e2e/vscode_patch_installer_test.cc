// The VS Code patch commands of the real `tamrel-installer` over fixture installations: the
// patch, the uninstall restore and its marker, the restore's refusals, and the exit codes.
#include <gtest/gtest.h>

#include "foundation/arguments.h"
#include "foundation/digest.h"
#include "foundation/json_text.h"
#include "foundation/process_run.h"
#include "foundation/text.h"
#include "installer/vscode/agent_host_patch.h"
#include "installer/vscode/transaction_journal.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"
#include "support/vscode_install_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs the installer as a child process over a fake VS Code tree in a temp folder and judges it by
// exit code, output and the files it leaves. A patch changes the agent host and SDK files and
// records them, with their backups, in a transaction journal. The restore works from that journal,
// puts the originals back and writes a marker, and the cleanup compares the marker's transaction
// with the journal's. Between runs the tests alter the journal, backups or marker to provoke the
// refusals.
fs::path installer_program() {
  return testing::tamrel_program().parent_path() / "tamrel-installer";
}

struct Installation {
  // Declared first because the default initializers of the path members below are built from it,
  // in declaration order.
  TempDir dir;
  fs::path status_dir = dir / "Tamrel" / "status";
  fs::path journal_path = status_dir / "vscode-patch-transaction.json";
  fs::path marker_path = status_dir / "vscode-patch-uninstall-restored.json";
  fs::path app;
  fs::path host;
  fs::path sdk;
  std::string host_original;
  std::string sdk_original;

  // Has to run before patch(): the originals are read here, and later comparisons would otherwise
  // hold patched text. Until it runs, app, host and sdk are empty paths, which is how a machine
  // without VS Code is set up.
  void add_vscode() {
    app = testing::make_vscode_app(dir.path());
    host = testing::agent_host_path(app);
    sdk = testing::copilot_sdk_path(app);
    host_original = read_file(host);
    sdk_original = read_file(sdk);
  }

  // Takes the arguments by value so that it can append the shared options. The home, config, state
  // and data variables lead into the temp folder, and LOCALAPPDATA is the temp folder itself,
  // which is why the default status files turn up in status_dir.
  BoundedProcessResult run(Arguments args) {
    args.push_back("--log-dir");
    args.push_back((dir / "logs").string());
    args.push_back("--noninteractive");
    return run_process_with_environment(installer_program().string(), args,
                                        {{"LOCALAPPDATA", dir.path().string()},
                                         {"HOME", (dir / "home").string()},
                                         {"USERPROFILE", (dir / "home").string()},
                                         {"XDG_CONFIG_HOME", (dir / "home" / ".config").string()},
                                         {"XDG_STATE_HOME", (dir / "home" / "state").string()},
                                         {"XDG_DATA_HOME", (dir / "home" / "share").string()}});
  }
  BoundedProcessResult restore() {
    return run({"restore-vscode-uninstall", "--journal-path", journal_path.string()});
  }
  // The module flag is required: without it patch-vscode exits with 1, as CommandExitCodes checks.
  BoundedProcessResult patch() { return run({"patch-vscode", "--vscode-copilot-module-selected"}); }
};

TEST(VsCodePatchInstaller, PatchThenUninstallRestoreGivesBackTheOriginals) {
  Installation inst;
  inst.add_vscode();
  const auto patched = inst.patch();
  ASSERT_EQ(patched.exit_code, 0) << patched.output;
  EXPECT_TRUE(verify_normal_session_patch(read_file(inst.host), exact_session_wrapper()));
  // A successful patch leaves no vscode-patch.json behind; the file appears when a patch fails,
  // with patch_status "fatal".
  EXPECT_FALSE(fs::exists(inst.status_dir / "vscode-patch.json"));
  const VsCodeTransactionJournal journal = read_vscode_transaction_journal(inst.journal_path);
  // The two targets are the agent host and the Copilot SDK file. The marker's target_count of 2
  // below follows from this.
  ASSERT_EQ(journal.targets.size(), 2u);

  const auto restored = inst.restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(read_file(inst.host), inst.host_original);
  EXPECT_EQ(read_file(inst.sdk), inst.sdk_original);
  // Compares the whole text, so field order, spacing and final newline are fixed too. The counts
  // are JSON strings, whereas `restored` is a boolean.
  EXPECT_EQ(read_file(inst.marker_path),
            "{\n  \"schema_version\": \"1\",\n  \"transaction_id\": \"" + journal.transaction_id +
                "\",\n  \"restored\": true,\n  \"target_count\": \"2\",\n"
                "  \"restored_target_count\": \"2\",\n  \"absent_target_count\": \"0\"\n}\n");
  EXPECT_NE(restored.output.find("vscode_uninstall_restored path=" + inst.host.string() +
                                 " sha256=" + sha256_hex(inst.host_original)),
            std::string::npos);
  EXPECT_NE(restored.output.find("vscode_uninstall_restore_completed restored_target_count=2 "
                                 "absent_target_count=0 marker=" +
                                 inst.marker_path.string()),
            std::string::npos);
  // The journal stays as it was: the marker is the record of the restore.
  EXPECT_EQ(read_vscode_transaction_journal(inst.journal_path).phase, "committed");
}

// What an uninstall runs: the elevated restore, then the cleanup, which removes the installation
// only after the restore of the journal's own transaction.
TEST(VsCodePatchInstaller, CleanupRequiresTheRestoreOfTheLastTransaction) {
  Installation inst;
  inst.add_vscode();
  ASSERT_EQ(inst.patch().exit_code, 0);
  ASSERT_EQ(inst.restore().exit_code, 0);
  // A marker of another transaction does not count.
  const std::string marker = read_file(inst.marker_path);
  const std::string id = read_vscode_transaction_journal(inst.journal_path).transaction_id;
  // Swaps nothing but the transaction id, so the marker remains well formed and the refusal can
  // come from the mismatch alone.
  std::string stale_marker = marker;
  stale_marker.replace(stale_marker.find(id), id.size(), "an-earlier-run");
  write_file(inst.marker_path, stale_marker);
  const auto stale = inst.run({"cleanup"});
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_NE(stale.output.find("VS Code uninstall restore marker does not match the active "
                              "transaction: " +
                              inst.marker_path.string()),
            std::string::npos)
      << stale.output;
  // The refused cleanup must leave the journal in place, since the second cleanup below needs it
  // to match the genuine marker.
  EXPECT_TRUE(fs::exists(inst.journal_path));

  write_file(inst.marker_path, marker);
  const auto cleanup = inst.run({"cleanup"});
  EXPECT_EQ(cleanup.exit_code, 0) << cleanup.output;
  EXPECT_NE(cleanup.output.find("vscode_cleanup_restore_contract status=clean transaction_id="),
            std::string::npos);
  // Cleanup follows a restore that already gave the files back, so it must leave them with their
  // original contents.
  EXPECT_EQ(read_file(inst.host), inst.host_original);
  EXPECT_EQ(read_file(inst.sdk), inst.sdk_original);
}

TEST(VsCodePatchInstaller, UninstallRestoreCases) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> arrange;
    int exit_code;
    const char* output;
    const char* marker_counts;  // target, restored, absent; empty: no marker
  };
  const Case cases[] = {
      {"no journal", [](Installation&) {}, 0,
       "vscode_uninstall_restore_not_owned reason=journal_absent path=", ""},
      {"journal without targets",
       [](Installation& inst) {
         // Written by hand because a real patch would list targets. The restore still leaves a
         // marker with zero counts, unlike the case without a journal, where no marker is written.
         VsCodeTransactionJournal journal;
         journal.transaction_id = "empty-run";
         journal.committed = true;
         write_vscode_transaction_journal(inst.journal_path, journal);
       },
       0,
       "vscode_uninstall_restore_noop reason=journal_has_no_mutated_targets "
       "transaction_id=empty-run",
       "0 0 0"},
      {"VS Code removed first",
       [](Installation& inst) {
         inst.add_vscode();
         ASSERT_EQ(inst.patch().exit_code, 0);
         // Removes the patched files together with their folder. Both targets then count as absent
         // and none as restored, giving "2 0 2", and the restore still exits with 0.
         fs::remove_all(inst.dir / "VSCode-linux-x64");
       },
       0, "vscode_uninstall_restore_target_absent path=", "2 0 2"},
      {"backup altered",
       [](Installation& inst) {
         inst.add_vscode();
         ASSERT_EQ(inst.patch().exit_code, 0);
         // Spoils the second target's backup and leaves the first one good, so a restore that
         // wrote files before finding the bad backup could be caught halfway. The comparison of
         // the host file at the end of the loop looks for that.
         write_file(read_vscode_transaction_journal(inst.journal_path).targets[1].backup_path, "x");
       },
       1, "VS Code transaction backup hash mismatch for ", ""},
      {"backup deleted",
       [](Installation& inst) {
         inst.add_vscode();
         ASSERT_EQ(inst.patch().exit_code, 0);
         fs::remove(read_vscode_transaction_journal(inst.journal_path).targets[1].backup_path);
       },
       1, "VS Code transaction backup is missing: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    // A failed ASSERT inside an arrange function returns from that function alone, so the checks
    // below still run for the case.
    c.arrange(inst);
    // Read after arrange, so in the failing cases this is the patched text. It is an empty string
    // when VS Code was not added or has been removed, which avoids reading a file that does not
    // exist.
    const std::string host_before =
        inst.host.empty() || !fs::exists(inst.host) ? "" : read_file(inst.host);
    const auto run = inst.restore();
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
    if (std::string(c.marker_counts).empty()) {
      EXPECT_FALSE(fs::exists(inst.marker_path));
    } else {
      // Joins the three counts with spaces in the order target, restored, absent, to match the
      // table's form.
      const std::string marker = read_file(inst.marker_path);
      EXPECT_EQ(json_string_field(marker, "target_count") + " " +
                    json_string_field(marker, "restored_target_count") + " " +
                    json_string_field(marker, "absent_target_count"),
                c.marker_counts);
    }
    if (c.exit_code != 0) {
      EXPECT_EQ(read_file(inst.host), host_before);
    }
  }
}

TEST(VsCodePatchInstaller, UninstallRestoreRefusesAJournalNamingOtherFiles) {
  Installation inst;
  inst.add_vscode();
  ASSERT_EQ(inst.patch().exit_code, 0);
  const std::string patched = read_file(inst.host);
  // A user's edit of the journal cannot make the restore write their bytes elsewhere.
  const fs::path victim = inst.dir / "etc" / "passwd";
  write_file(victim, "root:x:0:0\n");
  VsCodeTransactionJournal journal = read_vscode_transaction_journal(inst.journal_path);
  // The planted backup and its recorded hash agree, so the hash check cannot be what stops the
  // restore. That leaves the foreign target path as the reason for the refusal.
  write_file(journal.targets[0].backup_path, "planted\n");
  journal.targets[0].before_sha256 = sha256_hex("planted\n");
  journal.targets[0].target_path = victim;
  write_vscode_transaction_journal(inst.journal_path, journal);
  const auto run = inst.restore();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("VS Code transaction journal names a file that is not a discovered "
                            "VS Code patch target: " +
                            victim.string()),
            std::string::npos)
      << run.output;
  EXPECT_EQ(read_file(victim), "root:x:0:0\n");
  // The host file must stay patched as well: one foreign name in the journal refuses the whole
  // restore, not just that target.
  EXPECT_EQ(read_file(inst.host), patched);
  EXPECT_FALSE(fs::exists(inst.marker_path));
}

TEST(VsCodePatchInstaller, CommandExitCodes) {
  Installation inst;
  const auto no_flag = inst.run({"patch-vscode"});
  EXPECT_EQ(no_flag.exit_code, 1) << no_flag.output;

  const auto diagnose_none = inst.run({"diagnose-vscode-patch"});
  EXPECT_EQ(diagnose_none.exit_code, 1);
  EXPECT_EQ(diagnose_none.standard_output.find("status=missing_target\n") != std::string::npos,
            true);
  // Neither the patch without its flag nor the diagnosis may create the status folder. This has to
  // be checked before the next patch, which writes its failure status there.
  EXPECT_FALSE(fs::exists(inst.status_dir));

  const auto patch_none = inst.patch();
  EXPECT_EQ(patch_none.exit_code, 1);
  EXPECT_NE(patch_none.standard_output.find(
                "Tamrel VS Code patch failed loudly.\nReason: No VS Code Copilot MCP patch target "
                "was found.\nLog: "),
            std::string::npos)
      << patch_none.standard_output;
  // The failure is kept on disk as well as printed, so it can be read after the process has ended.
  EXPECT_EQ(json_string_field(read_file(inst.status_dir / "vscode-patch.json"), "patch_status"),
            "fatal");

  inst.add_vscode();
  const auto diagnose = inst.run({"diagnose-vscode-patch"});
  EXPECT_EQ(diagnose.exit_code, 0) << diagnose.output;
  EXPECT_NE(diagnose.standard_output.find("target=" + inst.host.string() + "\nstatus="),
            std::string::npos);
  EXPECT_NE(diagnose.standard_output.find("hash=" + sha256_hex(inst.host_original)),
            std::string::npos);
  // --status-path moves more than the status file: the journal and the evidence log land in the
  // same folder. The status file itself is absent again, because this patch succeeds.
  const fs::path status_path = inst.dir / "elsewhere" / "vscode-patch.json";
  const auto patched = inst.run(
      {"patch-vscode", "--vscode-copilot-module-selected", "--status-path", status_path.string()});
  EXPECT_EQ(patched.exit_code, 0) << patched.output;
  EXPECT_TRUE(fs::exists(inst.dir / "elsewhere" / "vscode-patch-transaction.json"));
  EXPECT_TRUE(fs::exists(inst.dir / "elsewhere" / "vscode-patch-evidence.jsonl"));
  EXPECT_FALSE(fs::exists(status_path));
}

}  // namespace
}  // namespace tamrel
