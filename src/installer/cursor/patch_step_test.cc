/*
 * Runs the patch step on two made-up installations in a temporary folder, with scripted discovery
 * and with closers that only record their calls. The fixture counts the observations, so the
 * discovery after the close can return another order than the one before it. Outcomes are read
 * from what a run leaves behind: the bundles, the helper log and the status document. The last
 * test swaps the scripted environment for the default one.
 */
#include "installer/cursor/patch_step.h"

#include <gtest/gtest.h>

#include "platform/testing/platform_overrides.h"
#include "support/cursor_bundle_fixtures.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::helper_log_texts;
using testing::message_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class CursorPatchStep : public ::testing::Test {
 protected:
  // LOCALAPPDATA is pointed into the temporary folder because the status document is written below
  // it, where status() reads it.
  CursorPatchStep()
      : env_state("LOCALAPPDATA", (dir / "state").string()),
        log(open_helper_log(dir / "logs", {}, "test")) {
    a = install("a");
    b = install("b");
    // No pause between observations, and at most four of them in a wait, so a discovery that does
    // not settle fails at once.
    env.wait.pace = std::chrono::milliseconds(0);
    env.wait.attempts = 4;
    env.wait.observe = [this] {
      CursorUpdateObservation observation;
      // The observations numbered 0, 1 and 2 use the first order and later ones the second, so the
      // wait before the close has to settle within the first three.
      const auto& order = observations++ < 3 ? first_order : later_order;
      for (const auto* target : order) observation.targets.push_back(*target);
      return observation;
    };
    // Both closers note their name and the number of paths, which lets a test check the order of
    // the calls as well as how many there were.
    env.close_all = [this](InstallerHelperLog&, const PathList& paths) {
      closes.push_back("all:" + std::to_string(paths.size()));
    };
    env.close_blockers = [this](InstallerHelperLog&, const PathList& paths) {
      closes.push_back("blockers:" + std::to_string(paths.size()));
    };
  }

  // The script hands these paths over directly, so the bundles need not lie where a real discovery
  // would look for them; the default-environment test uses the deeper layout.
  CursorPatchTargets install(const std::string& name) {
    CursorPatchTargets t;
    t.app_root = dir / name / "cursor" / "resources" / "app";
    t.mcp_process_main = t.app_root / "out" / "mcpProcessMain.js";
    t.agent_exec_main = t.app_root / "extensions" / "cursor-agent-exec" / "dist" / "main.js";
    t.workbench_glass_main = t.app_root / "out" / "workbench.glass.main.js";
    for (const auto& [path, text] :
         {std::pair{t.mcp_process_main, testing::mcp_process_bundle()},
          std::pair{t.agent_exec_main, testing::agent_exec_bundle()},
          std::pair{t.workbench_glass_main, testing::workbench_bundle()}}) {
      fs::create_directories(path.parent_path());
      write_file(path, text);
    }
    return t;
  }
  std::vector<std::string> lines_starting(const std::string& prefix) {
    // The lines are read from the file while the stream is open, so what is still buffered has to
    // be written out first.
    log.stream.flush();
    std::vector<std::string> found;
    for (const auto& line : helper_log_texts(log.log_path)) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
  std::string status() {
    return read_file(dir / "state" / "Tamrel" / "status" / "cursor-patch.json");
  }
  // Matches the document's own spacing, one blank after the colon. The value goes in without JSON
  // escaping, so it must not need any.
  std::string member(const std::string& key, const std::string& value) {
    return "\"" + key + "\": \"" + value + "\"";
  }

  // Must stay the first member: env_state and log are initialised from paths below it, and members
  // are destroyed in reverse order, so the folder goes last.
  TempDir dir;
  ScopedEnv env_state;
  InstallerHelperLog log;
  CursorPatchTargets a, b;
  // The addresses are taken before the constructor body fills a and b. That works because
  // assigning to a member does not move it.
  std::vector<const CursorPatchTargets*> first_order{&a, &b};
  std::vector<const CursorPatchTargets*> later_order{&a, &b};
  std::size_t observations = 0;
  std::vector<std::string> closes;
  CursorPatchEnvironment env;
};

TEST_F(CursorPatchStep, PatchesEveryInstallationAndRecordsTheLast) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(install_cursor_workbench_patch(log, env), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines_starting("CURSOR PATCH TARGET "),
            (std::vector<std::string>{"CURSOR PATCH TARGET " + a.app_root.string(),
                                      "CURSOR PATCH TARGET " + b.app_root.string()}));
  // Five blocker paths for each of two installations make 10. Everything is closed once at the
  // start, then the blockers once more for each installation.
  EXPECT_EQ(closes, (std::vector<std::string>{"all:10", "blockers:10", "blockers:10"}));
  // Each installation writes its own status, as the two log lines below show, but the document
  // keeps the latest, which is b.
  EXPECT_NE(status().find(member("app_root", b.app_root.string())), std::string::npos);
  EXPECT_NE(status().find(member("patch_status", "patched")), std::string::npos);
  EXPECT_EQ(lines_starting("Cursor patch status written: ").size(), 2u);
  EXPECT_TRUE(lines_starting("cursor_patch_targets_changed_after_close").empty());
  EXPECT_EQ(lines_starting("Cursor agent-window MCP metadata and submit patch installed.").size(),
            1u);
}

// The same two installations in another order count as a change in the log and nothing more.
TEST_F(CursorPatchStep, RediscoveryInAnotherOrderIsUsed) {
  later_order = {&b, &a};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(install_cursor_workbench_patch(log, env), 0);
  ::testing::internal::GetCapturedStdout();
  const std::string ab = a.app_root.string() + " | " + b.app_root.string();
  const std::string ba = b.app_root.string() + " | " + a.app_root.string();
  EXPECT_EQ(lines_starting("cursor_patch_targets_changed_after_close"),
            std::vector<std::string>{"cursor_patch_targets_changed_after_close before_count=2 "
                                     "before_roots=" +
                                     ab + " after_count=2 after_roots=" + ba});
  // Patched in the order b, a, the last status is that of a, which proves that the second
  // discovery decides the order.
  EXPECT_NE(status().find(member("app_root", a.app_root.string())), std::string::npos);
}

TEST_F(CursorPatchStep, RefusalsWriteTheirStatus) {
  ::testing::internal::CaptureStdout();
  // An installation in a tree this user cannot write (root's /opt/Cursor) is refused before
  // Cursor is closed, naming the file; a folder it cannot write counts alike.
  const struct {
    fs::path unwritable;
    bool only_this;  // a writable file in a folder that is not
    // The path the message must name. For the whole tree of b it is the MCP bundle, the first of
    // b's files to be collected; for an unwritable folder it is the folder.
    fs::path named;
  } refusals[] = {
      {dir / "b", false, b.mcp_process_main},
      {b.workbench_glass_main, false, b.workbench_glass_main},
      {a.agent_exec_main.parent_path(), true, a.agent_exec_main.parent_path()},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.unwritable.string());
    // Lives for one pass of the loop, so the unwritable paths of one case do not carry over into
    // the next.
    platform::testing::ScopedUnwritablePaths root_owned({refusal.unwritable}, refusal.only_this);
    observations = 0;
    EXPECT_EQ(message_of([&] { install_cursor_workbench_patch(log, env); }),
              "Cursor MCP metadata patch requires root because this user cannot write " +
                  refusal.named.string() + "; Cursor was not closed and nothing was changed.");
    // The list is not cleared between cases, so this also holds for the refusals before it.
    EXPECT_TRUE(closes.empty());
    EXPECT_EQ(read_file(b.mcp_process_main), testing::mcp_process_bundle());
    // The status names a, the first installation found, even in the cases where the refused file
    // belongs to b.
    EXPECT_NE(status().find(member("app_root", a.app_root.string())), std::string::npos);
    EXPECT_NE(status().find(member("patch_status", "fatal")), std::string::npos);
  }
  observations = 0;
  // Each installation loses one of its three bundles. The missing file passes the write check and
  // is noticed after the close. Both have to be unreadable here, since one good installation would
  // make the run succeed.
  fs::remove(a.agent_exec_main);
  fs::remove(b.agent_exec_main);
  EXPECT_EQ(message_of([&] { install_cursor_workbench_patch(log, env); }),
            "No Cursor patch target was readable after closing Cursor/updater: app_root=" +
                a.app_root.string() + " reason=could not read file: " + a.agent_exec_main.string() +
                ": No such file or directory | app_root=" + b.app_root.string() +
                " reason=could not read file: " + b.agent_exec_main.string() +
                ": No such file or directory");
  EXPECT_NE(status().find(member("patch_status", "fatal")), std::string::npos);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(CursorPatchStep, LaterInstallationFailureRollsItBackAndEndsTheRun) {
  // The doubled loader marker makes the patch of b fail, at a point where a is already done.
  write_file(b.agent_exec_main, testing::agent_exec_bundle() +
                                    "//TAMREL_CURSOR_AGENT_EXEC_BRIDGE_LOADER_V1\n"
                                    "//TAMREL_CURSOR_AGENT_EXEC_BRIDGE_LOADER_V1\n");
  const std::string b_workbench = read_file(b.workbench_glass_main);
  ::testing::internal::CaptureStdout();
  EXPECT_NE(message_of([&] { install_cursor_workbench_patch(log, env); }), "(nothing raised)");
  ::testing::internal::GetCapturedStdout();
  // The rollback stays within the failing installation: a keeps its patched workbench, while the
  // bundles of b read as they did before the run.
  EXPECT_NE(read_file(a.workbench_glass_main), testing::workbench_bundle());
  EXPECT_EQ(read_file(b.workbench_glass_main), b_workbench);
  EXPECT_EQ(read_file(b.mcp_process_main), testing::mcp_process_bundle());
  EXPECT_NE(status().find(member("app_root", b.app_root.string())), std::string::npos);
  EXPECT_NE(status().find(member("patch_status", "fatal")), std::string::npos);
}

TEST_F(CursorPatchStep, CommandWithoutCursorFailsLoudly) {
  // With nothing to find, the wait uses up its attempts and reports that the layout did not
  // settle, so the status is blocked_updater and the lists in the reason are empty.
  env.wait.observe = [] { return CursorUpdateObservation{}; };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_patch_cursor_command(log, env), 1);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string reason =
      "Cursor updater or staged update layout did not settle before patch mutation. "
      "phase=before-close staged_roots= targets= updaters=";
  // Only the end is compared, which leaves room for other output before the three lines.
  EXPECT_TRUE(printed.ends_with("Tamrel Cursor patch failed loudly.\nReason: " + reason +
                                "\nLog: " + log.log_path.string() + "\n"))
      << printed;
  EXPECT_NE(status().find(member("patch_status", "blocked_updater")), std::string::npos);
  // The run failed before any installation was known, so the document has the key with an empty
  // value.
  EXPECT_NE(status().find(member("app_root", "")), std::string::npos);
  EXPECT_NE(read_file(log.warnings_path).find("feature=cursor-patch " + reason), std::string::npos);
}

// The discovered installations and the real process close, with the settle pace shortened.
TEST_F(CursorPatchStep, DefaultEnvironmentPatchesTheInstallationItFinds) {
  // HOME leads to the made-up installation; the other two variables are unset so that they cannot
  // steer the discovery elsewhere.
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  const fs::path app = dir / "home" / ".local" / "share" / "cursor" / "resources" / "app";
  const fs::path mcp = app / "out/vs/code/electron-utility/mcpProcess/mcpProcessMain.js";
  const fs::path workbench = app / "out/vs/workbench/workbench.glass.main.js";
  write_file(mcp, testing::mcp_process_bundle());
  write_file(app / "extensions/cursor-agent-exec/dist/main.js", testing::agent_exec_bundle());
  write_file(workbench, testing::workbench_bundle());
  {
    CursorPatchEnvironment real = default_cursor_patch_environment();
    real.wait.pace = std::chrono::milliseconds(0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_patch_cursor_command(log, real), 0);
    ::testing::internal::GetCapturedStdout();
  }
  // One fragment from each of two bundles is enough here, as the exact rewrite of the MCP bundle
  // has its own tests.
  EXPECT_NE(read_file(mcp).find("senderName:tamrelSenderName"), std::string::npos);
  EXPECT_NE(read_file(workbench).find("tamrelSubmitActiveDraft"), std::string::npos);
  EXPECT_NE(status().find(member("app_root", app.string())), std::string::npos);
  EXPECT_NE(status().find(member("patch_status", "patched")), std::string::npos);
}

}  // namespace
}  // namespace tamrel
