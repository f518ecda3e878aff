#include "installer/providers/patch_targets.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A home of its own whose per-user Programs folder is home/.local/share/Programs, and a PATH
// of the test's choosing.
struct ProviderHome {
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "homes" / "u").string()};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  ScopedEnv xdg_data{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv appdata{"APPDATA", std::nullopt};
  ScopedEnv xdg_config{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv program_files{"ProgramFiles", std::nullopt};
  ScopedEnv program_files_x86{"ProgramFiles(x86)", std::nullopt};
  ScopedEnv path{"PATH", "/usr/bin:/bin"};

  fs::path programs() const { return dir / "homes" / "u" / ".local" / "share"; }
};

void make_cursor_bundles(const fs::path& app, bool all_three = true) {
  write_file(app / "out/vs/code/electron-utility/mcpProcess/mcpProcessMain.js", "m");
  write_file(app / "extensions/cursor-agent-exec/dist/main.js", "a");
  if (all_three) write_file(app / "out/vs/workbench/workbench.glass.main.js", "w");
}

TEST(PatchTargets, CursorWithAPendingUpdate) {
  ProviderHome home;
  const fs::path root = home.programs() / "cursor";
  make_cursor_bundles(root / "resources" / "app");
  make_cursor_bundles(root / "_" / "resources" / "app");
  // Two of the three bundles are no target.
  make_cursor_bundles(root / "0.50" / "resources" / "app", false);
  fs::create_directories(root / "empty-folder");

  // The lower-case folder is found although "Cursor" is listed first.
  const PathList roots = find_cursor_install_roots();
  EXPECT_EQ(std::count(roots.begin(), roots.end(), root), 1);
  EXPECT_EQ(std::count(roots.begin(), roots.end(), home.programs() / "Cursor"), 0);

  const PathList apps = find_cursor_app_roots();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0], root / "resources" / "app");
  EXPECT_TRUE(std::find(apps.begin(), apps.end(), root / "_" / "resources" / "app") != apps.end());

  const auto targets = find_cursor_patch_targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].app_root, root / "resources" / "app");
  EXPECT_EQ(targets[0].workbench_glass_main,
            root / "resources/app/out/vs/workbench/workbench.glass.main.js");
  EXPECT_EQ(targets[1].app_root, root / "_" / "resources" / "app");

  EXPECT_EQ(find_cursor_staged_update_roots(), PathList{root / "_"});
}

TEST(PatchTargets, StagedUpdatePaths) {
  const struct {
    const char* path;
    bool staged;
  } cases[] = {
      {"/opt/Tools/Cursor/_", true},
      {"/opt/tools/CURSOR/_/resources/app/bin/cursor", true},
      {"/opt/Tools/Cursor/__", false},
      {"/opt/_/cursor", false},
      {"/opt/cursor/resources/app", false},
      {"/opt/cursorx/_/app", false},
      {"cursor/_", true},
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cursor_staged_update_path(c.path), c.staged) << c.path;
}

TEST(PatchTargets, VsCodeAgentHostInARootAndAVersionFolder) {
  ProviderHome home;
  const fs::path root = home.programs() / "VSCode-linux-x64";
  auto make_app = [](const fs::path& app, bool with_sdk) {
    write_file(app / "out/vs/platform/agentHost/node/agentHostMain.js", "host");
    if (with_sdk)
      write_file(app / "extensions/copilot/node_modules/@github/copilot/sdk/index.js", "");
  };
  make_app(root / "resources" / "app", false);
  make_app(root / "1.99.0" / "resources" / "app", true);
  // Insiders, after the stable edition.
  const fs::path insiders = home.programs() / "code-insiders" / "resources" / "app";
  make_app(insiders, true);

  EXPECT_EQ(find_vscode_app_roots(), (PathList{root / "resources" / "app",
                                               root / "1.99.0" / "resources" / "app", insiders}));
  const auto targets = find_vscode_agent_host_targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].app_root, root / "1.99.0" / "resources" / "app");
  EXPECT_EQ(targets[1].app_root, insiders);
  EXPECT_EQ(
      targets[0].copilot_sdk,
      root / "1.99.0/resources/app/extensions/copilot/node_modules/@github/copilot/sdk/index.js");
}

TEST(PatchTargets, CopilotCliPackages) {
  ProviderHome home;
  auto make_package = [](const fs::path& folder, const std::string& name) {
    write_file(folder / "package.json", R"({"version":"1.0.0","name":" )" + name + R"( "})");
    write_file(folder / "node_modules/@github/copilot-linux-x64/app.js", "app");
  };
  // The user's npm folder, also reached through PATH: one app.js.
  const fs::path npm = home.dir / "homes/u/.config/npm";
  make_package(npm / "node_modules/@github/copilot", "@github/copilot");
  // A package that names another package is ignored although its app.js exists.
  const fs::path other = home.dir / "node/lib";
  make_package(other / "node_modules/@github/copilot", "@github/copilot-sdk");
  // Found through the parent of a PATH folder.
  const fs::path prefix = home.dir / "prefix";
  make_package(prefix / "node_modules/@github/copilot", "@github/copilot");
  fs::create_directories(prefix / "bin");
  ScopedEnv path(
      "PATH", npm.string() + ":" + other.string() + ":relative/bin:" + (prefix / "bin").string());

  EXPECT_EQ(
      find_copilot_cli_app_js(),
      (PathList{
          npm / "node_modules/@github/copilot/node_modules/@github/copilot-linux-x64/app.js",
          prefix / "node_modules/@github/copilot/node_modules/@github/copilot-linux-x64/app.js"}));
}

TEST(PatchTargets, NothingInstalled) {
  ProviderHome home;
  EXPECT_TRUE(find_cursor_app_roots().empty());
  EXPECT_TRUE(find_cursor_patch_targets().empty());
  EXPECT_TRUE(find_cursor_staged_update_roots().empty());
  EXPECT_TRUE(find_vscode_agent_host_targets().empty());
  EXPECT_TRUE(find_copilot_cli_app_js().empty());
}

}  // namespace
}  // namespace tamrel
