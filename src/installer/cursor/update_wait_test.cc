/*
 * Checks the wait that holds back patching until Cursor's installations have settled, and the
 * small path and list helpers beside it. The fixture feeds a scripted row of observations through
 * the observe option with zero pace, so a run of many attempts takes no real time. Results are
 * read from three places: the returned targets or the raised message, the helper log file, and
 * captured standard output. The last test leaves the script out and lets the default observation
 * look at a real directory tree in a temporary home.
 */
#include "installer/cursor/update_wait.h"

#include <gtest/gtest.h>

#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::helper_log_texts;
using testing::message_of;
using testing::TempDir;

// The "resources" folder is matched in either case while the result keeps the spelling of the
// input. A trailing slash changes nothing, and a path that does not end in resources/app comes
// back whole, as /p/cursor/app shows.
TEST(CursorUpdateWait, InstallRootOfAnAppRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"/p/cursor/resources/app", "/p/cursor"},
      {"/p/Cursor/_/RESOURCES/app", "/p/Cursor"},
      {"/p/Microsoft VS Code/1a2b/resources/app", "/p/Microsoft VS Code"},
      {"/p/other/resources/app/", "/p/other"},
      {"/p/cursor/app", "/p/cursor/app"},
  };
  for (const auto& [app_root, install] : cases) {
    EXPECT_EQ(install_root_of_app_root(app_root), fs::path(install)) << app_root;
  }
  EXPECT_EQ(join_paths({}), "");
  EXPECT_EQ(join_paths({"/a"}), "/a");
  EXPECT_EQ(join_process_lines({"pid=1", "pid=2"}), "pid=1 | pid=2");
}

class CursorUpdateWaitRun : public ::testing::Test {
 protected:
  // Opening the log uses dir, and members are built in declaration order, so dir has to stay
  // declared above log.
  CursorUpdateWaitRun() : log(open_helper_log(dir / "logs", {}, "test")) {}

  // Plays the observations in order, the last one again once they run out.
  CursorUpdateWaitOptions scripted(std::vector<CursorUpdateObservation> script) {
    CursorUpdateWaitOptions options;
    options.pace = std::chrono::milliseconds(0);
    options.observe = [this, script = std::move(script)] {
      // The counter goes on rising after the script has run out; only the index is capped. With
      // five entries the sixth call still reads entry 4. The script must hold at least one entry,
      // since size() - 1 wraps around on an empty one.
      const std::size_t i = std::min(observed++, script.size() - 1);
      return script[i];
    };
    return options;
  }
  std::vector<std::string> lines_starting(const std::string& prefix) {
    // The log is read back through its path, so lines still buffered in the stream have to reach
    // the file first.
    log.stream.flush();
    std::vector<std::string> found;
    for (const auto& line : helper_log_texts(log.log_path)) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }

  TempDir dir;
  InstallerHelperLog log;
  std::size_t observed = 0;
};

CursorUpdateObservation with_roots(std::vector<std::string> roots) {
  CursorUpdateObservation observation;
  // Only the app root is filled in; the wait compares roots, so the other three fields can stay
  // empty here.
  for (const auto& root : roots) observation.targets.push_back({root, {}, {}, {}});
  return observation;
}

// Attempt 1 sees a running updater and attempt 2 a staged folder, so neither counts. Attempts 3, 4
// and 5 are quiet with equal roots, which makes five observations in all.
TEST_F(CursorUpdateWaitRun, ReturnsAfterThreeQuietObservationsOfTheSameRoots) {
  CursorUpdateObservation updating = with_roots({"/c/resources/app"});
  updating.updater_lines = {"pid=7 name='cursorupdater' reason='cursor-updater'"};
  CursorUpdateObservation staged = with_roots({"/c/resources/app"});
  staged.staged_roots = {"/c/_"};
  const auto quiet = with_roots({"/c/resources/app", "/d/resources/app"});
  ::testing::internal::CaptureStdout();
  const auto targets = wait_for_stable_cursor_patch_targets(
      log, "before-close", scripted({updating, staged, quiet, quiet, quiet}));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(observed, 5u);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(lines_starting("cursor_update_wait ")[0],
            "cursor_update_wait phase=before-close attempt=1 updater_count=1 updaters=pid=7 "
            "name='cursorupdater' reason='cursor-updater' staged_root_count=0 staged_roots= "
            "staged_target_count=0 staged_targets= target_count=1 roots=/c/resources/app");
  const auto settles = lines_starting("cursor_update_settle_observation ");
  // One settle line for each quiet observation; the two disturbed attempts write none.
  ASSERT_EQ(settles.size(), 3u);
  EXPECT_EQ(settles[2],
            "cursor_update_settle_observation phase=before-close stable_observations=3 required=3 "
            "roots=/c/resources/app | /d/resources/app");
  const std::string waiting =
      "\nTamrel is waiting for Cursor updater/staged install state to finish before patching.\n";
  EXPECT_NE(printed.find(waiting), std::string::npos);
  // The first and the last match are the same position, so the message was printed exactly once in
  // five attempts.
  EXPECT_EQ(printed.find(waiting), printed.rfind(waiting));
}

TEST_F(CursorUpdateWaitRun, RootsThatKeepChangingOrNoCursorNeverSettle) {
  const auto one = with_roots({"/c/resources/app"});
  const auto two = with_roots({"/c/resources/app", "/d/resources/app"});
  std::vector<CursorUpdateObservation> alternating;
  // Even attempts see two roots and odd ones a single root, so no two neighbours agree. Attempt 30
  // reads index 29, which is odd, and that is why the message lists both roots.
  for (int i = 0; i < 30; ++i) alternating.push_back(i % 2 ? two : one);
  auto options = scripted(alternating);
  options.attempts = 30;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(message_of([&] { wait_for_stable_cursor_patch_targets(log, "preflight", options); }),
            "Cursor updater or staged update layout did not settle before patch mutation. "
            "phase=preflight staged_roots= targets=/c/resources/app | /d/resources/app updaters=");
  // Attempts 1, 10, 20 and 30 print the waiting line.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  std::size_t count = 0;
  for (std::size_t at = printed.find("Tamrel is waiting"); at != std::string::npos;
       at = printed.find("Tamrel is waiting", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 4u);

  observed = 0;
  auto empty = scripted({CursorUpdateObservation{}});
  // Three attempts would be enough for a steady list to settle. The wait still throws, so a steady
  // empty list does not count as settled, and it writes no settle line either.
  empty.attempts = 3;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(message_of([&] { rediscover_cursor_patch_targets_after_close(log, empty); }),
            "Cursor updater or staged update layout did not settle before patch mutation. "
            "phase=after-close-rediscovery staged_roots= targets= updaters=");
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(lines_starting("cursor_update_settle_observation phase=after").empty());
}

TEST_F(CursorUpdateWaitRun, ObservesInstallationsAndWaitsOutAStagedUpdate) {
  // Discovery is steered to the temporary home and the other variables are cleared, because the
  // exact counts below hold only if no further installation is found through them.
  testing::ScopedEnv home("HOME", (dir / "home").string());
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  testing::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  testing::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv program_files("ProgramFiles", std::nullopt);
  const fs::path root = dir / "home" / ".local" / "share" / "cursor";
  // The same three bundle files are written twice, once in the installed tree and once under "_",
  // which plays the staged update.
  for (const fs::path& app : {root / "resources" / "app", root / "_" / "resources" / "app"}) {
    testing::write_file(app / "out/vs/code/electron-utility/mcpProcess/mcpProcessMain.js", "m");
    testing::write_file(app / "extensions/cursor-agent-exec/dist/main.js", "a");
    testing::write_file(app / "out/vs/workbench/workbench.glass.main.js", "w");
  }
  const CursorUpdateObservation staged = observe_cursor_installations();
  // The staged copy is listed among the ordinary targets as well as in staged_targets.
  EXPECT_EQ(staged.targets.size(), 2u);
  EXPECT_EQ(staged.staged_roots, PathList{root / "_"});
  ASSERT_EQ(staged.staged_targets.size(), 1u);
  EXPECT_EQ(staged.staged_targets[0].app_root, root / "_" / "resources" / "app");

  CursorUpdateWaitOptions options;
  options.pace = std::chrono::milliseconds(0);
  // Three attempts are just the number of quiet observations needed, so after the staged folder is
  // removed each one has to be quiet for the second wait to return.
  options.attempts = 3;
  ::testing::internal::CaptureStdout();
  EXPECT_NE(message_of([&] { wait_for_stable_cursor_patch_targets(log, "preflight", options); }),
            "(nothing raised)");
  fs::remove_all(root / "_");
  const auto targets = wait_for_stable_cursor_patch_targets(log, "preflight", options);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].mcp_process_main,
            root / "resources/app/out/vs/code/electron-utility/mcpProcess/mcpProcessMain.js");
}

}  // namespace
}  // namespace tamrel
