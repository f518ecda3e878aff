#include "installer/cursor/target_patch.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "installer/cursor/known_build.h"
#include "installer/patching/text_patching.h"
#include "support/cursor_bundle_fixtures.h"
#include "support/installer_test_helpers.h"
#include "support/test_seams.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::helper_log_texts;
using testing::message_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class CursorTargetPatch : public ::testing::Test {
 protected:
  CursorTargetPatch()
      : env("LOCALAPPDATA", (dir / "state").string()),
        log(open_helper_log(dir / "logs", {}, "test")) {
    target.app_root = dir / "cursor" / "resources" / "app";
    target.mcp_process_main = target.app_root / "out" / "mcpProcessMain.js";
    target.agent_exec_main =
        target.app_root / "extensions" / "cursor-agent-exec" / "dist" / "main.js";
    target.workbench_glass_main = target.app_root / "out" / "workbench.glass.main.js";
    write_target(testing::mcp_process_bundle(), testing::agent_exec_bundle(),
                 testing::workbench_bundle());
  }
  void write_target(const std::string& mcp, const std::string& exec, const std::string& workbench) {
    for (const auto& [path, text] :
         {std::pair{target.mcp_process_main, mcp}, std::pair{target.agent_exec_main, exec},
          std::pair{target.workbench_glass_main, workbench}}) {
      fs::create_directories(path.parent_path());
      write_file(path, text);
    }
  }
  std::vector<std::string> texts() {
    log.stream.flush();
    return helper_log_texts(log.log_path);
  }
  std::string status() {
    return read_file(dir / "state" / "Tamrel" / "status" / "cursor-patch.json");
  }
  std::string files() {
    return read_file(target.mcp_process_main) + "|" + read_file(target.agent_exec_main) + "|" +
           read_file(target.workbench_glass_main);
  }

  TempDir dir;
  ScopedEnv env;
  InstallerHelperLog log;
  CursorPatchTargets target;
  int closes = 0;
  std::function<void()> close = [this] { ++closes; };
};

TEST_F(CursorTargetPatch, PatchesAllThreeThenFindsThemInPlace) {
  const std::string before = files();
  EXPECT_EQ(patch_cursor_target(target, close, log), "");
  EXPECT_EQ(closes, 1);
  const std::string patched = files();
  EXPECT_NE(patched, before);
  EXPECT_EQ(count_occurrences(read_file(target.agent_exec_main),
                              "TAMREL_CURSOR_AGENT_EXEC_BRIDGE_LOADER_V1"),
            1u);
  EXPECT_NE(status().find("\"patch_status\": \"patched\""), std::string::npos);
  EXPECT_NE(status().find("\"mcp_hash_after\": \"" +
                          sha256_hex(read_file(target.mcp_process_main)) + "\""),
            std::string::npos);
  const auto first = texts();
  EXPECT_NE(std::find(first.begin(), first.end(),
                      "OPTIONAL PATCH NOT NEEDED cursor.workbenchGlass.tamrelSubmitHook " +
                          target.workbench_glass_main.string()),
            first.end());

  EXPECT_EQ(patch_cursor_target(target, close, log), "");
  EXPECT_EQ(files(), patched);
  const std::string same = sha256_hex(read_file(target.workbench_glass_main));
  EXPECT_NE(status().find("\"workbench_hash_before\": \"" + same +
                          "\",\n  \"workbench_hash_after\": \"" + same + "\""),
            std::string::npos);
}

TEST_F(CursorTargetPatch, FailuresPutTheSavedFilesBack) {
  struct Case {
    std::string name;
    std::string exec_suffix;
    std::string workbench_suffix;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"loader marker twice",
       "\n//TAMREL_CURSOR_AGENT_EXEC_BRIDGE_LOADER_V1 TAMREL_CURSOR_AGENT_EXEC_BRIDGE_LOADER_V1",
       "",
       "expected zero or one marker match for cursor.agentExec.tamrelBridgeLoader in " +
           target.agent_exec_main.string() + " but found marker=2"},
      {"hook text twice after the patch", "",
       "x.__tamrelCursorActiveDraftSubmit={version:2,getData:()=>1};",
       "Cursor workbench patch verification failed: required Tamrel Glass commands are not "
       "canonical"},
  };
  for (const auto& c : cases) {
    write_target(testing::mcp_process_bundle(), testing::agent_exec_bundle() + c.exec_suffix,
                 testing::workbench_bundle() + c.workbench_suffix);
    const std::string before = files();
    EXPECT_EQ(message_of([&] { patch_cursor_target(target, close, log); }), c.reason) << c.name;
    EXPECT_EQ(files(), before) << c.name;
    EXPECT_NE(status().find("\"patch_status\": \"fatal\""), std::string::npos) << c.name;
    EXPECT_NE(
        status().find("\"mcp_hash_before\": \"" + sha256_hex(testing::mcp_process_bundle()) + "\""),
        std::string::npos);
    EXPECT_EQ(texts().back(),
              "Cursor patch status written: " +
                  (dir / "state" / "Tamrel" / "status" / "cursor-patch.json").string() +
                  " status=fatal");
  }
}

TEST_F(CursorTargetPatch, UnreadableInstallationIsLeftAlone) {
  fs::remove(target.agent_exec_main);
  const std::string entry = patch_cursor_target(target, close, log);
  EXPECT_EQ(entry, "app_root=" + target.app_root.string() + " reason=could not read file: " +
                       target.agent_exec_main.string() + ": No such file or directory");
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(read_file(target.mcp_process_main), testing::mcp_process_bundle());
  EXPECT_EQ(texts().back(), "CURSOR PATCH TARGET SKIPPED unreadable_before_mutation " + entry);
}

TEST_F(CursorTargetPatch, KnownBuildHookIsReplacedWhenItsTextIsThere) {
  CursorKnownBuildTexts known;
  known.submit_hook_old = "const onSubmit=d=>view.submit(d);return heS";
  known.submit_hook_new = "const onSubmit=d=>view.submit(d);/*handlers*/return heS";
  set_cursor_known_build_texts_for_testing(&known);
  write_target(testing::mcp_process_bundle(), testing::agent_exec_bundle(),
               testing::workbench_bundle() + "function V(){" + known.submit_hook_old + "}");
  const std::string entry = message_of([&] { patch_cursor_target(target, close, log); });
  set_cursor_known_build_texts_for_testing(nullptr);
  EXPECT_EQ(entry, "(nothing raised)");
  EXPECT_NE(read_file(target.workbench_glass_main).find(known.submit_hook_new), std::string::npos);
  const auto lines = texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "PATCHED cursor.workbenchGlass.tamrelSubmitHook " +
                          target.workbench_glass_main.string()),
            lines.end());
}

}  // namespace
}  // namespace tamrel
