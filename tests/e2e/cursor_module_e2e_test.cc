// The Cursor module through the built `tamrel-installer`, as an installation package runs it:
// preflight, patch, commit, rollback, the uninstall restore and the finalizing cleanup, over a
// fixture Cursor installation that must come out byte for byte as it went in.
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/text.h"
#include "support/cursor_module_fixtures.h"
#include "support/installer_test_helpers.h"
#include "support/named_process.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// These tests run the installer one action at a time against a fixture machine and judge each step
// by its exit code, its output, its log and the files it leaves. The actions hand state to each
// other through files: the preflight status, the snapshot folder and the markers inside it. Order
// therefore matters: a commit ends the permission a preflight gave, and a finalizing cleanup needs
// the marker that the uninstall restore writes. The log helpers compare a whole line, or only its
// start where the rest varies.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// For log lines whose tail carries details that a test does not pin down. An empty prefix would
// match the first line of any log that has one.
bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(prefix); });
}

// Two roads run over one machine: patch, commit and rollback first, then the install step,
// uninstall restore and cleanup. The bundles are compared after each patch and each restore, so a
// later step cannot hide an earlier one that did nothing.
TEST(CursorModuleEndToEnd, TheWholeChainGivesBackTheOriginalBundles) {
  testing::CursorModuleMachine machine;
  // The file names a server of the user's own and has its own spacing, so putting back an
  // equivalent but reformatted JSON would fail the comparisons below.
  const std::string mcp_config = "{\n  \"mcpServers\": {\n    \"other\": {}\n  }\n}\n";
  write_file(machine.home / ".cursor" / "mcp.json", mcp_config);
  // EXPECT inside the lambda reports a failing step with its output but lets the chain go on. Only
  // standard output is returned, so the texts searched for below must not come from standard
  // error.
  auto run = [&](std::vector<std::string> args) {
    const BoundedProcessResult result = machine.run_installer(std::move(args));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.standard_output;
  };

  // Twice: a second preflight replaces the snapshot and is ready again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(run({"cursor-preflight", "--cursor-module-selected"})
                  .find("Tamrel Cursor preflight completed.\nLog: "),
              std::string::npos);
    EXPECT_NE(machine.preflight_state().find("\"status\": \"ready\""), std::string::npos);
  }
  const auto preflight = machine.log_of("cursor-preflight");
  EXPECT_TRUE(has_line(preflight, "cursor_preflight_mcp_config_read_ok path=" +
                                      (machine.home / ".cursor" / "mcp.json").string()));
  // The trailing space in the prefix makes `original` the complete value of `state_before`, with
  // more fields after it.
  EXPECT_TRUE(
      has_line_starting(preflight,
                        "cursor_preflight_mcp_patch_compatible strategy=derived-identifiers "
                        "state_before=original "));
  // The rollback further down can only return the user's configuration if this copy is exact.
  EXPECT_EQ(read_file(machine.snapshot_root / "cursor-mcp.json"), mcp_config);

  {
    // A running Cursor of this installation is closed before its bundles change.
    testing::NamedProcess cursor(machine.target.app_root.parent_path().parent_path() / "cursor");
    run({"patch-cursor"});
    // 128 + 15 = 143 is the usual exit code for a process ended by SIGTERM. A SIGKILL would give
    // 128 + 9 = 137.
    EXPECT_EQ(cursor.wait_for_end(5000), 128 + 15);
  }
  // Looks for text the patch inserts. The check after it would also pass if the bundles were
  // merely damaged.
  EXPECT_NE(read_file(machine.target.mcp_process_main).find("senderName:tamrelSenderName"),
            std::string::npos);
  EXPECT_FALSE(machine.bundles_original());

  EXPECT_NE(run({"commit-cursor", "--cursor-module-selected"})
                .find("Tamrel Cursor rollback snapshot committed and preserved for uninstall."),
            std::string::npos);
  EXPECT_NE(machine.preflight_state().find("\"status\": \"committed\""), std::string::npos);
  // The marker lies inside the snapshot, which the commit leaves in place because the rollback and
  // the uninstall still read from it.
  EXPECT_EQ(read_file(machine.snapshot_root / "committed.marker"), "committed\n");
  // "committed" ends the preflight's permission.
  EXPECT_NE(run({"cleanup-cursor", "--cursor-module-selected", "--cursor-preflight-required"})
                .find("Tamrel Cursor cleanup skipped after unsuccessful preflight."),
            std::string::npos);

  // The Cursor module installed its configuration meanwhile; the rollback puts back the user's.
  write_file(machine.home / ".cursor" / "mcp.json", "{\"mcpServers\": {\"tamrel\": {}}}\n");
  // The rollback works after a commit, since the commit kept the snapshot, and it needs no
  // `--cursor-module-selected`.
  EXPECT_NE(run({"rollback-cursor"}).find("Tamrel Cursor rollback restore completed."),
            std::string::npos);
  EXPECT_TRUE(machine.bundles_original());
  // The comparison is with the text from before the first preflight, so the `tamrel` entry written
  // just above must be gone completely.
  EXPECT_EQ(read_file(machine.home / ".cursor" / "mcp.json"), mcp_config);

  // The install road: a new preflight (the commit ended the last one's permission), the close
  // step recording its outcome, then the feature past both gates.
  run({"cursor-preflight", "--cursor-module-selected"});
  run({"install-step", "provider-lifecycle-close-cursor", "--noninteractive"});
  EXPECT_NE(run({"install-step", "cursor-patch", "--cursor-module-selected", "--noninteractive"})
                .find("Tamrel install feature completed: cursor-patch\n"),
            std::string::npos);
  // A skipped step can also exit with 0, as the cleanup above did, so the changed bundles are the
  // proof that the feature really ran.
  EXPECT_FALSE(machine.bundles_original());
  // The option is given here in its `--name=value` form; the refusal test below passes the value
  // as a separate argument. Both forms have to work.
  run({"restore-cursor-uninstall", "--snapshot-root=" + machine.snapshot_root.string()});
  EXPECT_TRUE(machine.bundles_original());
  // The finalizing cleanup refuses to run without this marker. The count of 3 must agree with the
  // log line checked next.
  EXPECT_EQ(read_file(machine.snapshot_root / "uninstall-restored.marker"),
            "restored_patch_file_count=3\n");
  EXPECT_TRUE(has_line(machine.log_of("restore-cursor-uninstall"),
                       "cursor_uninstall_elevated_restore_completed restored_patch_file_count=3"));

  // Gives the cleanup an installed extension to remove; otherwise the check that it is gone would
  // pass without any work done.
  write_file(machine.home / ".cursor" / "extensions" / "tamrel.tamrel-cursor-bridge-1.0.0" /
                 "package.json",
             "{}");
  EXPECT_NE(run({"cleanup-cursor", "--cursor-module-selected", "--finalize-uninstall-snapshot"})
                .find("Tamrel Cursor cleanup completed.\nLog: "),
            std::string::npos);
  // The parent folder goes too, because this was the only snapshot in it. The refusal test below
  // covers a parent that holds another one.
  EXPECT_FALSE(fs::exists(machine.snapshot_root.parent_path()));
  EXPECT_FALSE(
      fs::exists(machine.home / ".cursor" / "extensions" / "tamrel.tamrel-cursor-bridge-1.0.0"));
  EXPECT_TRUE(has_line(machine.log_of("cleanup-cursor"),
                       "cursor_uninstall_cleanup_contract_verified status=clean"));
  EXPECT_TRUE(machine.bundles_original());

  // A second finalizing cleanup finds no snapshot.
  run({"cleanup-cursor", "--cursor-module-selected", "--finalize-uninstall-snapshot"});
  // `run` has also checked for exit code 0, so repeating the uninstall is no error: the missing
  // snapshot is only logged as `not_owned`.
  EXPECT_TRUE(
      has_line(machine.log_of("cleanup-cursor"),
               "cursor_uninstall_snapshot_finalize status=not_owned reason=snapshot_absent"));
}

// A missing selection flag is a usage error and exits with 1. A blocked preflight is a normal
// outcome: it and the steps after it exit with 0, and they report in their output that they
// changed nothing.
TEST(CursorModuleEndToEnd, ABlockedPreflightKeepsEveryCursorStepAway) {
  testing::CursorModuleMachine machine;
  const auto unselected = machine.run_installer({"cursor-preflight"});
  EXPECT_EQ(unselected.exit_code, 1);
  EXPECT_NE(
      unselected.standard_error.find(
          "FATAL: Cursor module action 'cursor-preflight' requires --cursor-module-selected."),
      std::string::npos)
      << unselected.output;
  // The refusal comes before any work: neither the state file nor the first log line of a
  // preflight exists.
  EXPECT_FALSE(fs::exists(machine.install_root / "status" / "cursor-preflight.json"));
  EXPECT_FALSE(has_line(machine.log_of("cursor-preflight"), "cursor_preflight_begin"));

  // The preflight reads this recorded outcome, so it must be written before the run. It leads to
  // the `selected-provider close did not complete` detail checked below.
  machine.record_cursor_close("failed");
  const auto blocked = machine.run_installer({"cursor-preflight", "--cursor-module-selected"});
  EXPECT_EQ(blocked.exit_code, 0);
  EXPECT_NE(blocked.standard_output.find("Tamrel Cursor preflight blocked Cursor module changes."),
            std::string::npos);
  EXPECT_NE(machine.preflight_state().find("\"status\": \"blocked\""), std::string::npos);

  const auto commit = machine.run_installer({"commit-cursor", "--cursor-module-selected"});
  EXPECT_EQ(commit.exit_code, 0);
  EXPECT_NE(commit.standard_output.find(
                "Tamrel Cursor rollback commit skipped after unsuccessful preflight."),
            std::string::npos);
  // The folder serves as a witness: a cleanup that ignored the blocked state would delete it.
  write_file(machine.home / ".cursor" / "extensions" / "tamrel.tamrel-cursor-bridge-1.0.0" /
                 "package.json",
             "{}");
  const auto cleanup = machine.run_installer(
      {"cleanup-cursor", "--cursor-module-selected", "--cursor-preflight-required"});
  EXPECT_EQ(cleanup.exit_code, 0);
  EXPECT_NE(
      cleanup.standard_output.find("Tamrel Cursor cleanup skipped after unsuccessful preflight."),
      std::string::npos);
  EXPECT_TRUE(
      fs::exists(machine.home / ".cursor" / "extensions" / "tamrel.tamrel-cursor-bridge-1.0.0"));

  // Not even "blocked" can be published where a folder stands in the state file's place.
  fs::remove(machine.install_root / "status" / "cursor-preflight.json");
  // The old file had to be removed first, since a folder cannot take the place of an existing
  // file. The file `x` keeps the folder from being empty, so a plain remove or rename cannot clear
  // it away.
  write_file(machine.install_root / "status" / "cursor-preflight.json" / "x", "");
  const auto unpublished = machine.run_installer({"cursor-preflight", "--cursor-module-selected"});
  EXPECT_EQ(unpublished.exit_code, 0);
  const auto lines = machine.log_of("cursor-preflight");
  EXPECT_TRUE(has_line_starting(lines,
                                "cursor_preflight_state_block_failed detail=could not "
                                "invalidate prior Cursor preflight state: "));
  // The original reason for blocking is still logged, although the failure to write the state came
  // on top of it.
  EXPECT_TRUE(has_line(lines,
                       "cursor_preflight_failed cursor_module_mutations_blocked=true "
                       "detail=Cursor preflight blocked because selected-provider close did "
                       "not complete."));
  EXPECT_TRUE(machine.bundles_original());
}

// Each manifest below is wrong in one way. The restore must refuse it with a message of its own
// and write neither to the file it names nor to the patched bundle.
TEST(CursorModuleEndToEnd, TheUninstallRestoreRefusesWhatItCannotVerify) {
  testing::CursorModuleMachine machine;
  ASSERT_EQ(machine.run_installer({"cursor-preflight", "--cursor-module-selected"}).exit_code, 0);
  ASSERT_EQ(machine.run_installer({"patch-cursor"}).exit_code, 0);
  const fs::path manifest = machine.snapshot_root / "patch-targets.tsv";
  // Kept so that the valid manifest can be put back for the second half of the test.
  const std::string saved = read_file(manifest);
  // Lies outside the Cursor installation and stands for a file that a manifest must not be able to
  // overwrite.
  const fs::path victim = machine.dir / "victim.js";
  write_file(victim, "victim\n");
  const std::string patched = read_file(machine.target.mcp_process_main);

  struct Case {
    std::string manifest;
    std::string message;
  };
  // The first entry has two columns instead of three, and its tab is shown as `\t` in the message.
  // The second has a valid name and a backup path inside the snapshot, so only the check of the
  // target path can stop it. The third is empty: restoring nothing counts as a failure, not as
  // success.
  const Case cases[] = {
      {"mcp_process_main\tonly-two\n",
       "Cursor uninstall snapshot contains a malformed patch entry: mcp_process_main\\tonly-two"},
      {"mcp_process_main\t" + victim.string() + "\t" +
           (machine.snapshot_root / "patch-targets" / "target0-mcp_process_main.js").string() +
           "\n",
       "Cursor uninstall snapshot names a file that is not a discovered Cursor patch target: " +
           victim.string()},
      {"", "Cursor uninstall snapshot did not contain any restorable patch files."},
  };
  for (const auto& c : cases) {
    write_file(manifest, c.manifest);
    const auto run = machine.run_installer(
        {"restore-cursor-uninstall", "--snapshot-root", machine.snapshot_root.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.standard_error.find("FATAL: " + c.message), std::string::npos) << run.output;
    EXPECT_EQ(read_file(victim), "victim\n");
    EXPECT_EQ(read_file(machine.target.mcp_process_main), patched);
  }
  // None of the three refused runs may leave the marker, or the cleanup below would take the
  // bundles for restored and delete the snapshot.
  EXPECT_FALSE(fs::exists(machine.snapshot_root / "uninstall-restored.marker"));

  // Without the marker the finalizing cleanup keeps the snapshot.
  write_file(manifest, saved);
  const auto cleanup = machine.run_installer(
      {"cleanup-cursor", "--cursor-module-selected", "--finalize-uninstall-snapshot"});
  EXPECT_EQ(cleanup.exit_code, 1);
  EXPECT_NE(
      cleanup.standard_error.find(
          "FATAL: Cursor cleanup cannot finalize because the patch restoration as root was not "
          "verified: " +
          (machine.snapshot_root / "uninstall-restored.marker").string()),
      std::string::npos);
  EXPECT_TRUE(fs::exists(manifest));

  // Without `--snapshot-root` the path is empty, so the message has nothing between the colon and
  // the line end.
  const auto missing = machine.run_installer({"restore-cursor-uninstall"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.standard_error.find("FATAL: Cursor uninstall cannot restore the pre-install "
                                        "state because its snapshot is missing: \n"),
            std::string::npos);

  // Restored, the snapshot goes, and its parent stays while it holds another snapshot.
  ASSERT_EQ(machine
                .run_installer(
                    {"restore-cursor-uninstall", "--snapshot-root", machine.snapshot_root.string()})
                .exit_code,
            0);
  EXPECT_TRUE(machine.bundles_original());
  // A second snapshot beside the Cursor one, which must survive when that one is removed.
  write_file(machine.snapshot_root.parent_path() / "copilot-cli" / "manifest.tsv", "");
  ASSERT_EQ(machine
                .run_installer(
                    {"cleanup-cursor", "--cursor-module-selected", "--finalize-uninstall-snapshot"})
                .exit_code,
            0);
  EXPECT_FALSE(fs::exists(machine.snapshot_root));
  EXPECT_TRUE(fs::exists(machine.snapshot_root.parent_path() / "copilot-cli" / "manifest.tsv"));
}

}  // namespace
}  // namespace tamrel
