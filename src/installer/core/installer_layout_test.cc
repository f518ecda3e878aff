#include "installer/core/installer_layout.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/testing/platform_overrides.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedElevation;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class ScopedCurrentPath {
 public:
  explicit ScopedCurrentPath(const fs::path& path) : old_(fs::current_path()) {
    fs::current_path(path);
  }
  ~ScopedCurrentPath() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A temporary home, state root and machine root, and a current folder whose "payload" the
// layout takes.
struct LayoutFixture {
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
  ScopedEnv machine{"PROGRAMDATA", (dir / "programdata").string()};
  ScopedEnv profile{"USERPROFILE", (dir / "home").string()};
  ScopedEnv nodes{"TAMREL_REMOTE_NODES_JSON", "  \t "};
  ScopedElevation user{false};
  ScopedCurrentPath cwd{dir.path()};
};

TEST(InstallerLayout, DefaultsComeFromTheEnvironment) {
  LayoutFixture f;
  fs::create_directories(f.dir / "payload");
  ::testing::internal::CaptureStdout();
  InstallerHelperLog log = open_helper_log(f.dir / "logs", {}, "layout");
  const InstallerLayout layout = build_installer_layout({"install"}, log);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const fs::path install = f.dir / "local" / "Tamrel";
  const fs::path payload = f.dir / "payload";
  const std::pair<fs::path, fs::path> fields[] = {
      {layout.install_root, install},
      {layout.machine_data_root, f.dir / "programdata" / "Tamrel"},
      {layout.extension_root, f.dir / "home" / ".vscode" / "extensions"},
      {layout.cursor_extension_root, f.dir / "home" / ".cursor" / "extensions"},
      {layout.payload_root, payload},
      {layout.remote_linux_payload_dir, payload / "remote-linux"},
      {layout.install_bin_dir, install / "bin"},
      {layout.registry_dir, install / "registry"},
      {layout.installed_exe, install / "bin" / "tamrel"},
      {layout.installed_tester_exe, install / "bin" / "tamrel-tester"},
      {layout.installed_manifest, install / "manifest.json"},
      {layout.payload_exe, payload / "tamrel"},
      {layout.payload_tester_exe, payload / "tamrel-tester"},
      {layout.payload_api_service_exe, payload / "tamrel-api-service"},
      {layout.payload_relay_exe, payload / "tamrel-relay"},
      {layout.artifact_manifest_source, f.dir / "manifest.json"},
      {layout.vscode_copilot_extension_dir, payload / "vscode-copilot-extension"},
      {layout.vscode_copilot_vsix, payload / "tamrel-vscode-copilot-bridge.vsix"},
      {layout.vscode_native_extension_dir, payload / "vscode-native-extension"},
      {layout.vscode_native_vsix, payload / "tamrel-vscode-native-bridge.vsix"},
      {layout.cursor_extension_dir, payload / "cursor-extension"},
      {layout.cursor_vsix, payload / "tamrel-cursor-bridge.vsix"},
      {layout.codex_plugin_source, fs::path()},
      {layout.remote_nodes_json, payload / "remote-nodes.json"},
      {layout.remote_nodes_local_json, install / "config" / "remote-nodes.local.json"},
  };
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    EXPECT_EQ(fields[i].first, fields[i].second) << "field " << i + 1;
  }
  for (const std::string& line :
       {"Native installer payload root: " + payload.string(),
        "Native install root: " + install.string(),
        "Native machine data root: " + (f.dir / "programdata" / "Tamrel").string(),
        "Native artifact manifest source: " + (f.dir / "manifest.json").string(),
        "Native extension root: " + (f.dir / "home" / ".vscode" / "extensions").string(),
        "Native Cursor extension root: " + (f.dir / "home" / ".cursor" / "extensions").string()}) {
    EXPECT_NE(out.find("] " + line + "\n"), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(cursor_user_mcp_config_path(), f.dir / "home" / ".cursor" / "mcp.json");
}

TEST(InstallerLayout, OptionsAndTheNodesVariableWin) {
  LayoutFixture f;
  ScopedEnv nodes("TAMREL_REMOTE_NODES_JSON", " /etc/nodes.json ");
  fs::create_directories(f.dir / "payload" / "remote-linux" / "plugins" / "tamrel-codex");
  ::testing::internal::CaptureStdout();
  InstallerHelperLog log = open_helper_log(f.dir / "logs", {}, "layout");
  const InstallerLayout layout =
      build_installer_layout({"install", "--install-root", "/i", "--machine-data-root=/m",
                              "--extension-root", "/e", "--cursor-extension-root=/c"},
                             log);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(layout.install_root, fs::path("/i"));
  EXPECT_EQ(layout.installed_exe, fs::path("/i/bin/tamrel"));
  EXPECT_EQ(layout.machine_data_root, fs::path("/m"));
  EXPECT_EQ(layout.extension_root, fs::path("/e"));
  EXPECT_EQ(layout.cursor_extension_root, fs::path("/c"));
  EXPECT_EQ(layout.remote_nodes_local_json, fs::path("/etc/nodes.json"));
  EXPECT_EQ(layout.codex_plugin_source,
            f.dir / "payload" / "remote-linux" / "plugins" / "tamrel-codex");
  fs::create_directories(f.dir / "payload" / "plugins" / "tamrel-codex");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(build_installer_layout({}, log).codex_plugin_source,
            f.dir / "payload" / "plugins" / "tamrel-codex");
  ::testing::internal::GetCapturedStdout();
}

TEST(InstallerLayout, LinuxCounterpartsOfUnsetWindowsVariables) {
  LayoutFixture f;
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv state("XDG_STATE_HOME", (f.dir / "xdg-state").string());
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", (f.dir / "linux-home").string());
  ScopedEnv machine("PROGRAMDATA", std::nullopt);
  ::testing::internal::CaptureStdout();
  InstallerHelperLog log = open_helper_log(f.dir / "logs", {}, "layout");
  const InstallerLayout layout = build_installer_layout({}, log);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(layout.install_root, f.dir / "xdg-state" / "tamrel");
  EXPECT_EQ(layout.machine_data_root, fs::path("/var/lib/Tamrel"));
  EXPECT_EQ(layout.extension_root, f.dir / "linux-home" / ".vscode" / "extensions");
  EXPECT_EQ(layout.cursor_extension_root, f.dir / "linux-home" / ".cursor" / "extensions");
}

TEST(InstallerLayout, PayloadRootProbes) {
  TempDir dir;
  ScopedCurrentPath cwd(dir / ".");
  fs::create_directories(dir / "work");
  const fs::path installer = dir / "kit" / "bin" / "tamrel-installer";
  fs::create_directories(installer.parent_path());
  const fs::path current_payload = fs::current_path() / "payload";
  {
    ScopedElevation user(false);
    // Nothing found anywhere: the current folder's "payload", even though it is missing.
    EXPECT_EQ(resolve_payload_root_for(installer), current_payload);
    EXPECT_EQ(resolve_payload_root_for({}), current_payload);
  }
  {
    ScopedElevation root(true);
    EXPECT_EQ(resolve_payload_root_for(installer), installer.parent_path() / "payload");
    EXPECT_THROW(resolve_payload_root_for({}), std::runtime_error);
  }
  fs::create_directories(dir / "kit" / "payload");
  EXPECT_EQ(resolve_payload_root_for(installer), dir / "kit" / "payload");
  fs::create_directories(dir / "kit" / "bin" / "payload");
  EXPECT_EQ(resolve_payload_root_for(installer), dir / "kit" / "bin" / "payload");
  write_file(dir / "kit" / "bin" / "tamrel", "program");
  EXPECT_EQ(resolve_payload_root_for(installer), dir / "kit" / "bin");

  fs::create_directories(dir / "payload");
  {
    ScopedElevation user(false);
    EXPECT_EQ(resolve_payload_root_for(installer), current_payload);
  }
  {
    // Elevated, a folder the user may write never supplies the payload.
    ScopedElevation root(true);
    EXPECT_EQ(resolve_payload_root_for(installer), dir / "kit" / "bin");
  }
}

TEST(InstallerLayout, ProfileAndEditorFolders) {
  TempDir dir;
  for (const char* name : {"alice", "bob", "carol"}) fs::create_directories(dir / "homes" / name);
  write_file(dir / "homes" / "file", "not a folder");
  ScopedEnv profile("USERPROFILE", (dir / "homes" / "alice").string());
  ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
  const PathList profiles = user_profile_directories();
  ASSERT_GE(profiles.size(), 3u);
  EXPECT_EQ(profiles[0], dir / "homes" / "alice");
  EXPECT_EQ(std::count(profiles.begin(), profiles.end(), dir / "homes" / "bob"), 1);
  EXPECT_EQ(std::count(profiles.begin(), profiles.end(), dir / "homes" / "carol"), 1);
  EXPECT_EQ(std::count(profiles.begin(), profiles.end(), dir / "homes" / "file"), 0);

  // The system's folders first, then each user's; of two spellings the one that exists.
  const fs::path root = dir / "system";
  fs::create_directories(root / "opt" / "cursor");
  fs::create_directories(dir / "local" / "cursor");
  const PathList cursor = editor_install_folders(EditorInstall::cursor, root);
  ASSERT_GE(cursor.size(), 4u);
  EXPECT_EQ(cursor[0], root / "usr" / "share" / "cursor");
  EXPECT_EQ(cursor[1], root / "opt" / "cursor");
  EXPECT_EQ(cursor[2], dir / "local" / "cursor");
  EXPECT_EQ(cursor[3], dir / "homes" / "alice" / "Applications" / "Cursor");
  EXPECT_EQ(std::count(cursor.begin(), cursor.end(), root / "opt" / "Cursor"), 0);
  EXPECT_EQ(std::count(cursor.begin(), cursor.end(), dir / "local" / "Cursor"), 0);
  // Each user's extracted archive, never a folder of sources in a home called "code".
  const PathList vscode = editor_install_folders(EditorInstall::vscode, root);
  EXPECT_EQ(std::count(vscode.begin(), vscode.end(), dir / "homes" / "bob" / "VSCode-linux-x64"),
            1);
  EXPECT_EQ(std::count(vscode.begin(), vscode.end(), dir / "homes" / "bob" / "code"), 0);
  EXPECT_EQ(std::count(vscode.begin(), vscode.end(), dir / "local" / "code-insiders"), 1);
}

TEST(InstallerLayout, SystemTools) {
  const fs::path sh = system_tool_path("sh.exe");
  EXPECT_TRUE(sh == fs::path("/usr/bin/sh") || sh == fs::path("/bin/sh")) << sh;
  EXPECT_EQ(system_tool_path("no-such-tamrel-tool.exe"), fs::path("no-such-tamrel-tool"));
  EXPECT_EQ(openssh_tool_path("no-such-tamrel-ssh.exe"), "no-such-tamrel-ssh");
  const std::string ssh = openssh_tool_path("ssh.exe");
  EXPECT_TRUE(ssh == "ssh" || ssh.ends_with("bin/ssh")) << ssh;
  EXPECT_EQ(system_tool_path("tar").string().substr(0, 1) == "/",
            fs::exists("/usr/bin/tar") || fs::exists("/bin/tar"));
}

// Only a root that is Tamrel's, empty or new may be given; the state root is Tamrel's whatever
// it holds. A web app's "manifest.json" or a project's own "status" folder is no proof.
TEST(InstallRootGuard, WhichGivenRootsAreTamrels) {
  LayoutFixture f;
  const fs::path state_root = f.dir / "local" / "Tamrel";
  const std::string tamrel_manifest =
      R"({"artifacts": [{"logical_name": "payload/tamrel.exe", "sha256": "ab"}]})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below the root; "" a folder
    std::string refusal;                                     // empty: accepted
  };
  const std::string foreign = " is not empty and is not Tamrel's";
  const Case cases[] = {
      {"new folder", {}, ""},
      {"empty folder", {{"", ""}}, ""},
      {"earlier install", {{"manifest.json", tamrel_manifest}, {"bin/tamrel", "x"}}, ""},
      {"install stopped after its first step", {{"status/running-app-detection.txt", "x"}}, ""},
      {"a user's bin", {{"bin/claude", "x"}, {"share/x", "x"}}, foreign},
      {"a web app", {{"manifest.json", R"({"name": "app"})"}, {"status/notes.txt", "x"}}, foreign},
      {"a damaged manifest alone", {{"manifest.json", "{\"artifacts\": [{\"logical_"}}, foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "root";
    for (const auto& [name, text] : c.files) {
      if (name.empty()) {
        fs::create_directories(root);
      } else {
        write_file(root / name, text);
      }
    }
    InstallerLayout layout;
    layout.install_root = root;
    const std::string error = testing::message_of([&] {
      refuse_foreign_install_root({"install", "--install-root", root.string()}, layout);
    });
    EXPECT_EQ(error, c.refusal.empty() ? "(nothing raised)"
                                       : "Install root refused: " + root.string() + c.refusal +
                                             ": it holds neither Tamrel's manifest.json nor the "
                                             "installer's status folder. Give an empty or new "
                                             "folder, or the root of an earlier Tamrel install.");
  }
  TempDir dir;
  write_file(dir / "file", "x");
  InstallerLayout layout;
  layout.install_root = dir / "file";
  EXPECT_EQ(testing::message_of([&] {
              refuse_foreign_install_root(
                  {"cleanup", "--install-root=" + layout.install_root.string()}, layout);
            }),
            "Install root refused: " + layout.install_root.string() + " is not a folder.");
  // The state root, full of the user's messages, and the default root without the option.
  write_file(state_root / "mailbox" / "messages" / "m1.json", "{}");
  layout.install_root = state_root;
  EXPECT_NO_THROW(
      refuse_foreign_install_root({"install", "--install-root", state_root.string()}, layout));
  layout.install_root = dir / "file";
  EXPECT_NO_THROW(refuse_foreign_install_root({"install"}, layout));
}

}  // namespace
}  // namespace tamrel
