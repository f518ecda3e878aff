/*
 * Builds imitation VS Code installations in a temporary folder, points the environment at them and
 * checks the snapshot that results. The fixture makes discovery independent of the user's own
 * profile, and the tests add install folders, loose target files or running processes as they need
 * them. The expected lists are ordered, so the tests fix the sequence of roots and targets as well
 * as their content. One last test checks the path functions without an installation.
 */
#include "installer/vscode/target_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "installer/core/installer_layout.h"
#include "support/named_process.h"
#include "support/temp_dir.h"
#include "support/vscode_bundle_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A fresh user with no VS Code: every root the snapshot looks at lies in the test folder.
class VsCodeTargetSnapshot : public ::testing::Test {
 protected:
  fs::path local() const { return dir_ / "local"; }
  fs::path profile() const { return dir_ / "profile"; }
  fs::path programs(const std::string& name) const { return local() / name; }

  // An application root with the agent host and, unless `with_sdk` is false, the SDK.
  static fs::path make_app(const fs::path& install, bool with_sdk = true) {
    const fs::path app = install / "resources" / "app";
    // The files are placed with the same path function the snapshot uses, so these tests cannot
    // notice a wrong path inside an app. RolesAndKeys compares those paths with literal text.
    write_file(vscode_target_path(app, VsCodeTargetRole::agent_host_main),
               testing::agent_host_bundle());
    if (with_sdk) {
      write_file(vscode_target_path(app, VsCodeTargetRole::copilot_sdk),
                 testing::copilot_sdk_bundle());
    }
    return app;
  }

  // This member must stay first: the variables below build their values from it during
  // construction, and they are restored before the folder is removed, because members are
  // destroyed in reverse order.
  TempDir dir_;
  ScopedEnv local_{"LOCALAPPDATA", (dir_ / "local").string()};
  ScopedEnv user_{"USERPROFILE", (dir_ / "profile").string()};
  ScopedEnv home_{"HOME", (dir_ / "profile").string()};
  // Without a value these variables cannot bring folders from the machine into the search.
  ScopedEnv program_files_{"ProgramFiles", std::nullopt};
  ScopedEnv program_files_x86_{"ProgramFiles(x86)", std::nullopt};
};

// Process collection stays off, so these tests do not depend on what the user is running.
VsCodeSnapshotOptions discover_all() {
  VsCodeSnapshotOptions options;
  options.discover_installations = true;
  options.collect_extension_roots = true;
  return options;
}

std::vector<fs::path> app_roots_of(const VsCodeSnapshot& snapshot) {
  std::vector<fs::path> roots;
  for (const auto& app : snapshot.apps) roots.push_back(app.app_root);
  return roots;
}

TEST_F(VsCodeTargetSnapshot, NothingInstalled) {
  const VsCodeSnapshot snapshot = collect_vscode_snapshot(discover_all());
  EXPECT_TRUE(snapshot.apps.empty());
  EXPECT_TRUE(snapshot.targets.empty());
  EXPECT_TRUE(snapshot.extension_roots.empty());
  EXPECT_EQ(snapshot.issues, std::vector<std::string>{"no_vscode_targets_discovered"});
  // The time differs on each run, so only its length is checked.
  EXPECT_EQ(snapshot.collected_at.size(), 20u);
}

TEST_F(VsCodeTargetSnapshot, ClassicVersionFoldersAndInsiders) {
  const fs::path stable = programs("VSCode-linux-x64");
  const fs::path classic = make_app(stable);
  // In plain byte order "B-1.96" would come before "a-1.95". The expected order below puts the "a"
  // folder first, which shows that sorting ignores case.
  const fs::path later = make_app(stable / "B-1.96");
  const fs::path earlier = make_app(stable / "a-1.95", false);
  // A sub-folder without resources/app must not become an application root.
  fs::create_directories(stable / "c-no-app");
  const fs::path insiders = make_app(programs("code-insiders"));
  fs::create_directories(profile() / ".vscode" / "extensions");

  const VsCodeSnapshot snapshot = collect_vscode_snapshot(discover_all());
  EXPECT_EQ(app_roots_of(snapshot), (std::vector<fs::path>{classic, earlier, later, insiders}));
  ASSERT_EQ(snapshot.targets.size(), 8u);
  // Four roots with two targets each give eight entries. Entry i belongs to app i / 2, and its
  // parity gives the role: entry 5 is the SDK of apps[2].
  for (std::size_t i = 0; i < snapshot.targets.size(); ++i) {
    const VsCodePatchTarget& target = snapshot.targets[i];
    EXPECT_EQ(target.role,
              i % 2 == 0 ? VsCodeTargetRole::agent_host_main : VsCodeTargetRole::copilot_sdk);
    EXPECT_EQ(target.app_root, snapshot.apps[i / 2].app_root);
    EXPECT_EQ(target.path, vscode_target_path(target.app_root, target.role));
  }
  // Entries 2 and 3 belong to apps[1], the folder a-1.95 that was made without the SDK. The
  // missing file is still listed as a target.
  EXPECT_EQ(snapshot.targets[2].patch_state, VsCodePatchState::unmodified_known_shape);
  EXPECT_EQ(snapshot.targets[3].patch_state, VsCodePatchState::missing) << "no SDK in a-1.95";
  EXPECT_EQ(snapshot.apps[1].targets.size(), 2u);
  EXPECT_TRUE(snapshot.apps[1].app_root_exists);
  // Only the stable extensions folder was created, so the Insiders candidate must have been
  // filtered out.
  EXPECT_EQ(snapshot.extension_roots, (PathList{profile() / ".vscode" / "extensions"}));
  EXPECT_TRUE(snapshot.issues.empty());
  EXPECT_TRUE(snapshot.running_processes.empty()) << "not asked for";
}

TEST_F(VsCodeTargetSnapshot, OneInstallationThroughTwoFoldersIsExaminedOnce) {
  // The data folder named by LOCALAPPDATA is also the home's own.
  const fs::path data = profile() / ".local" / "share";
  // This overrides the fixture's value until the test ends. The added "." makes the text differ
  // from the home's data folder while both name the same place, so only a comparison by key can
  // merge them.
  ScopedEnv local("LOCALAPPDATA", (data / ".").string());
  const fs::path app = make_app(data / "VSCode-linux-x64");
  EXPECT_EQ(app_roots_of(collect_vscode_snapshot(discover_all())), std::vector<fs::path>{app});
}

// Where the distribution packages and the vendor put VS Code, in a tree of the test's own.
TEST_F(VsCodeTargetSnapshot, SystemFoldersOfLinuxInstalls) {
  const fs::path root = dir_ / "system";
  const fs::path packaged = make_app(root / "usr" / "share" / "code");
  const fs::path vendor = make_app(root / "opt" / "visual-studio-code");
  const fs::path snap = make_app(root / "snap" / "code" / "current" / "usr" / "share" / "code");
  // This folder has the right inner layout but is not a VS Code install folder, so it must not
  // appear in the result.
  fs::create_directories(root / "opt" / "other-editor" / "resources" / "app");
  const PathList folders = editor_install_folders(EditorInstall::vscode, root);
  EXPECT_EQ(folders.front(), root / "usr" / "share" / "code");
  EXPECT_EQ(vscode_app_roots(folders), (PathList{packaged, vendor, snap}));
}

TEST_F(VsCodeTargetSnapshot, GivenRootsAndTargets) {
  const fs::path discovered = make_app(programs("VSCode-linux-x64"));
  VsCodeSnapshotOptions options = discover_all();
  const fs::path missing = dir_ / "nowhere" / "app";
  // One root is missing and given twice, the other is an existing installation in a spelling that
  // discovery does not use.
  options.app_roots = {missing, discovered / ".", missing};
  const fs::path host = dir_ / "loose" / "agentHostMain.js";
  write_file(host, testing::agent_host_bundle());
  options.agent_host_main_targets = {
      host, discovered / "out" / "vs" / "platform" / "agentHost" / "node" / "agentHostMain.js"};
  options.copilot_sdk_targets = {dir_ / "loose" / "index.js"};

  const VsCodeSnapshot snapshot = collect_vscode_snapshot(options);
  // Given roots are kept as given, repeats included; the discovered equal of one is dropped.
  EXPECT_EQ(app_roots_of(snapshot), (std::vector<fs::path>{missing, discovered / ".", missing}));
  EXPECT_EQ(snapshot.apps[0].issues, std::vector<std::string>{"app_root_missing"});
  EXPECT_FALSE(snapshot.apps[0].app_root_exists);
  EXPECT_EQ(snapshot.apps[0].targets[0].patch_state, VsCodePatchState::missing);
  // Three roots give entries 0 to 5, the two agent host files are 6 and 7, and the SDK file is 8.
  ASSERT_EQ(snapshot.targets.size(), 9u);
  // A loose file has no application root, so its parent folder stands in for one.
  EXPECT_EQ(snapshot.targets[6].app_root, dir_ / "loose");
  EXPECT_EQ(snapshot.targets[6].patch_state, VsCodePatchState::unmodified_known_shape);
  EXPECT_EQ(snapshot.targets[7].patch_state, VsCodePatchState::unmodified_known_shape)
      << "a given target found under a discovered root too is listed again";
  EXPECT_EQ(snapshot.targets[8].role, VsCodeTargetRole::copilot_sdk);
  EXPECT_EQ(snapshot.targets[8].patch_state, VsCodePatchState::missing);
}

TEST_F(VsCodeTargetSnapshot, RunningCodeProcessesByExactName) {
  testing::NamedProcess code(dir_ / "bin" / "code");
  // This name begins with "code" and would be listed if the match were by prefix.
  testing::NamedProcess longer(dir_ / "bin" / "code-tunnel");
  testing::NamedProcess insiders(dir_ / "insiders" / "Code - Insiders");
  VsCodeSnapshotOptions options;
  options.collect_running_processes = true;
  const VsCodeSnapshot snapshot = collect_vscode_snapshot(options);
  // The lookup goes by process id, because the user may have a real VS Code running that is listed
  // as well.
  auto listed = [&](pid_t pid) {
    return std::find_if(snapshot.running_processes.begin(), snapshot.running_processes.end(),
                        [&](const VsCodeProcessRecord& r) { return r.pid == std::uint32_t(pid); });
  };
  // This has to be an ASSERT: the next line dereferences the iterator, which is not allowed when
  // the process was not found.
  ASSERT_NE(listed(code.pid()), snapshot.running_processes.end());
  EXPECT_EQ(listed(code.pid())->exe_name, "code");
  EXPECT_EQ(listed(code.pid())->image_path, code.program());
  ASSERT_NE(listed(insiders.pid()), snapshot.running_processes.end());
  // Lowering serves the comparison only; the record keeps the name as reported.
  EXPECT_EQ(listed(insiders.pid())->exe_name, "Code - Insiders");
  EXPECT_EQ(listed(longer.pid()), snapshot.running_processes.end());
}

TEST(VsCodeTargetPaths, RolesAndKeys) {
  EXPECT_EQ(vscode_target_path("/a", VsCodeTargetRole::agent_host_main),
            fs::path("/a/out/vs/platform/agentHost/node/agentHostMain.js"));
  EXPECT_EQ(vscode_target_path("/a", VsCodeTargetRole::copilot_sdk),
            fs::path("/a/extensions/copilot/node_modules/@github/copilot/sdk/index.js"));
  EXPECT_TRUE(vscode_target_path("/a", VsCodeTargetRole::unknown).empty());
  // Both sides reduce to one key through the ".." step and the lowering of letters, although the
  // paths need not exist.
  EXPECT_EQ(normalized_path_key("/Tmp/X/../Y"), normalized_path_key("/tmp/y"));
  {
    // With neither variable set there is no profile folder to put in front, so the two candidates
    // remain relative and are returned although nothing exists there.
    ScopedEnv unset("USERPROFILE", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(vscode_extension_roots(), (PathList{fs::path(".vscode") / "extensions",
                                                  fs::path(".vscode-insiders") / "extensions"}));
  }
}

}  // namespace
}  // namespace tamrel
