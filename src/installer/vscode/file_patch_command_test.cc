/*
 * Runs the diagnose and patch commands on small agentHostMain.js files in a temporary folder and
 * checks exit codes, file contents, status documents and log lines. Some tests go through
 * run_installer, which includes the option and module checks in front of the command; others call
 * the command function directly and so reach it without them.
 */
#include "installer/vscode/file_patch_command.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/digest.h"
#include "installer/core/installer_entry.h"
#include "installer/vscode/agent_host_patch.h"
#include "support/installer_test_helpers.h"
#include "support/vscode_bundle_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStdout;
using testing::helper_log_texts;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// `dir` comes first because the environment value and the log folder are made from it, and both
// must be built after it.
class VsCodeFilePatchCommand : public ::testing::Test {
 protected:
  fs::path default_status() const {
    return dir / "state" / "Tamrel" / "status" / "vscode-patch.json";
  }
  nlohmann::json status(const fs::path& path) const {
    return nlohmann::json::parse(read_file(path));
  }
  // Goes through the installer entry with its own --log-dir; no --status-path is given, so a
  // failure document would land in the default place.
  int diagnose(const fs::path& file) {
    return run_installer({"--command=diagnose-vscode-file", "--path", file.string(), "--log-dir",
                          (dir / "logs").string()},
                         installer_command_table());
  }

  CapturedStdout out;
  TempDir dir;
  ScopedEnv state{"LOCALAPPDATA", (dir / "state").string()};
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "test");
};

TEST_F(VsCodeFilePatchCommand, DiagnosisReadsOnly) {
  const fs::path host = dir / "app" / "agentHostMain.js";
  write_file(host, testing::agent_host_bundle());
  EXPECT_EQ(diagnose(host), 0);
  write_file(host, "let x=1;");
  EXPECT_EQ(diagnose(host), 1) << "no send anchor";
  // Two sends of the same form give no ground to prefer one, so the analysis reports an ambiguous
  // target instead of taking the first.
  write_file(host, "await this._wrapper.session.send(a);await this._wrapper.session.send(b)");
  EXPECT_EQ(diagnose(host), 1) << "two anchors that cannot be ranked";
  // Checked before the unreadable file below, so the document found afterwards can only come from
  // that failure. The failed diagnoses above returned 1 without writing one.
  EXPECT_FALSE(fs::exists(default_status()));
  EXPECT_EQ(run_vscode_file_patch_command({"diagnose-vscode-file"}, log, true), 2);

  // A file that cannot be read writes the failure document, also when only diagnosing.
  EXPECT_EQ(diagnose(dir / "app" / "missing.js"), 1);
  const auto doc = status(default_status());
  EXPECT_EQ(doc["patch_status"], "fatal");
  EXPECT_EQ(doc["app_root"], (dir / "app").string());
  // Reading failed before anything could be hashed.
  EXPECT_EQ(doc["agent_host_hash_before"], "");
  EXPECT_EQ(doc["fatal_reason"], "could not read file: " + (dir / "app" / "missing.js").string() +
                                     ": No such file or directory");
}

TEST_F(VsCodeFilePatchCommand, PatchThenCanonical) {
  const fs::path host = dir / "app" / "agentHostMain.js";
  const std::string original = testing::agent_host_bundle();
  write_file(host, original);
  const fs::path status_path = dir / "doc.json";
  const Arguments args = {"--command=patch-vscode-file", "--path", host.string(), "--status-path",
                          status_path.string()};
  ASSERT_EQ(run_vscode_file_patch_command(args, log, false), 0);
  // Made with the same patch function on a copy, so this test covers how the command reads, writes
  // and reports; it does not judge the patched text itself.
  std::string expected = original;
  apply_normal_session_patch(expected, exact_session_wrapper());
  EXPECT_EQ(read_file(host), expected);
  auto doc = status(status_path);
  EXPECT_EQ(doc["patch_status"], "patched");
  EXPECT_EQ(doc["healthy"], true);
  EXPECT_EQ(doc["agent_host_hash_before"], sha256_hex(original));
  EXPECT_EQ(doc["agent_host_hash_after"], sha256_hex(expected));
  // The command handles a single file and passes no SDK path, so the field is present but empty.
  EXPECT_EQ(doc["copilot_sdk"], "");
  EXPECT_EQ(doc["normal_session_status"], "patched");
  EXPECT_EQ(doc["normal_session_current_wrapper_count"], "1");

  // The same arguments again: the file is now canonical, so this run must succeed without changing
  // it.
  ASSERT_EQ(run_vscode_file_patch_command(args, log, false), 0);
  EXPECT_EQ(read_file(host), expected);
  doc = status(status_path);
  EXPECT_EQ(doc["patch_status"], "canonical");
  EXPECT_EQ(doc["agent_host_hash_before"], doc["agent_host_hash_after"]);
  const auto lines = helper_log_texts(log.log_path);
  // The log holds the lines of both runs. Exactly one match shows that the first run did not
  // report ALREADY PATCHED and the second did. The bundle has two send anchors, of which one is
  // wrapped, so anchors=2 stands beside a wrapper count of 1.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "ALREADY PATCHED agentHost.normalSessionSendContext "
                                "status=canonical anchors=2 ");
                          }),
            1);
}

// The module flag is checked in front of run_vscode_file_patch_command, since the tests that call
// the function directly patch without it. Without the flag the run ends with 1 and leaves neither
// a change nor a status document.
TEST_F(VsCodeFilePatchCommand, PatchCommandNeedsTheModuleFlag) {
  const fs::path host = dir / "app" / "agentHostMain.js";
  const std::string original = testing::agent_host_bundle();
  write_file(host, original);
  Arguments args = {"--command=patch-vscode-file", "--path", host.string(), "--log-dir",
                    (dir / "logs").string()};
  EXPECT_EQ(run_installer(args, installer_command_table()), 1);
  EXPECT_EQ(read_file(host), original);
  EXPECT_FALSE(fs::exists(default_status()));
  // A flag that only begins like the module's is no selection: an unknown option, refused.
  args.push_back("--vscode-copilot-module-selected-not");
  EXPECT_EQ(run_installer(args, installer_command_table()), 2);
  EXPECT_EQ(read_file(host), original);
  // Replaces the misspelt flag instead of adding a second one, which would leave the unknown
  // option in place and be refused again.
  args.back() = "--vscode-copilot-module-selected";
  EXPECT_EQ(run_installer(args, installer_command_table()), 0);
  EXPECT_TRUE(verify_normal_session_patch(read_file(host), exact_session_wrapper()));
  EXPECT_EQ(status(default_status())["patch_status"], "patched");
}

TEST_F(VsCodeFilePatchCommand, RefusedShapeFailsLoudly) {
  const fs::path host = dir / "app" / "agentHostMain.js";
  // The same tie that the diagnosis rejects; when patching, it has to end in an exception and not
  // in a guess.
  const std::string tie = "await this._wrapper.session.send(a);await this._wrapper.session.send(b)";
  write_file(host, tie);
  EXPECT_EQ(run_vscode_file_patch_command({"--path", host.string()}, log, false), 1);
  EXPECT_EQ(read_file(host), tie);
  const auto doc = status(default_status());
  EXPECT_EQ(doc["patch_status"], "fatal");
  // Both hashes equal that of the input, in line with the unchanged file.
  EXPECT_EQ(doc["agent_host_hash_before"], sha256_hex(tie));
  EXPECT_EQ(doc["agent_host_hash_after"], sha256_hex(tie));
  EXPECT_TRUE(doc["fatal_reason"].get<std::string>().starts_with(
      "VS Code normal-session send target ambiguous: send_anchor_count=2"));
  // Empty because the refusal was thrown and left no patch result to report.
  EXPECT_EQ(doc["normal_session_status"], "");
}

}  // namespace
}  // namespace tamrel
