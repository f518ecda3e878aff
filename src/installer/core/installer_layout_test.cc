/*
 * Checks how the installer derives its folders from arguments, environment variables and the
 * current folder, and how it guards the root it installs into. The tests build throwaway folders,
 * set process-wide state through scoped objects, call one function and compare the resulting paths
 * or the exact refusal text. Environment, elevation and current folder are shared by the whole
 * process, so the scoped objects restore them in reverse order of their making. The guard tests
 * cover foreign roots, linked or misplaced entries and the lock that keeps two runs apart.
 */
#include "installer/core/installer_layout.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "installer/core/placement_record.h"
#include "platform/testing/platform_overrides.h"
#include "support/installer_config_fixtures.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedElevation;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Moves the process's current folder for one scope. The current folder belongs to the process, not
// to a thread, so overlapping instances must nest and end in reverse order.
class ScopedCurrentPath {
 public:
  // The initializer reads the old folder before the body changes it; the other way round the
  // destructor would return to the new one. If the change throws, the destructor never runs, and
  // the folder has not moved.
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
  // Declared first because the members below build their values from it. Members are destroyed in
  // reverse order, so the current folder and the variables are restored before this folder goes.
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
  ScopedEnv machine{"PROGRAMDATA", (dir / "programdata").string()};
  ScopedEnv profile{"USERPROFILE", (dir / "home").string()};
  // Only blanks, which must count as unset: the first test still expects the default
  // "config/remote-nodes.local.json" below the install root.
  ScopedEnv nodes{"TAMREL_REMOTE_NODES_JSON", "  \t "};
  // Without elevation the current folder's "payload" is a permitted source; an elevated run passes
  // it over, as PayloadRootProbes shows.
  ScopedElevation user{false};
  ScopedCurrentPath cwd{dir.path()};
};

TEST(InstallerLayout, DefaultsComeFromTheEnvironment) {
  LayoutFixture f;
  // An existing "payload" in the current folder comes first for an unelevated run. Were it
  // missing, a payload found near the installer could be chosen instead, and the expected paths
  // would not hold.
  fs::create_directories(f.dir / "payload");
  ::testing::internal::CaptureStdout();
  // Opened once the capture of standard output is running, because the test reads the layout's log
  // lines from there.
  InstallerHelperLog log = open_helper_log(f.dir / "logs", {}, "layout");
  const InstallerLayout layout = build_installer_layout({"install"}, log);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const fs::path install = f.dir / "local" / "Tamrel";
  const fs::path payload = f.dir / "payload";
  // Pairs of actual and expected path. The artifact manifest lies beside "payload", not in it, and
  // the Codex plugin source is empty because neither of its two possible folders has been made.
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
  // The failure text counts from 1 in table order, so "field 3" is extension_root; a row put in
  // the middle shifts the numbers after it. EXPECT rather than ASSERT lets one run report several
  // wrong fields.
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
    // The "] " in front and the newline behind pin the line from the end of its log prefix to its
    // own end, so a path with something more after it does not match.
    EXPECT_NE(out.find("] " + line + "\n"), std::string::npos) << line << "\n" << out;
  }
  // Takes no layout, so the expected path has to come from the USERPROFILE that the fixture still
  // holds here.
  EXPECT_EQ(cursor_user_mcp_config_path(), f.dir / "home" / ".cursor" / "mcp.json");
}

TEST(InstallerLayout, OptionsAndTheNodesVariableWin) {
  LayoutFixture f;
  // Laid over the fixture's blank value and undone before the fixture ends. The blanks around the
  // path must be trimmed, since the layout is expected to hold exactly "/etc/nodes.json".
  ScopedEnv nodes("TAMREL_REMOTE_NODES_JSON", " /etc/nodes.json ");
  // Only the plugin folder below "remote-linux" exists at first, so the layout has to fall back to
  // it.
  fs::create_directories(f.dir / "payload" / "remote-linux" / "plugins" / "tamrel-codex");
  ::testing::internal::CaptureStdout();
  InstallerHelperLog log = open_helper_log(f.dir / "logs", {}, "layout");
  // Mixes "--name value" with "--name=value", so that both forms are seen to reach the layout.
  const InstallerLayout layout =
      build_installer_layout({"install", "--install-root", "/i", "--machine-data-root=/m",
                              "--extension-root", "/e", "--cursor-extension-root=/c"},
                             log);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(layout.install_root, fs::path("/i"));
  // A path derived from the install root has to follow the given root, not the default one.
  EXPECT_EQ(layout.installed_exe, fs::path("/i/bin/tamrel"));
  EXPECT_EQ(layout.machine_data_root, fs::path("/m"));
  EXPECT_EQ(layout.extension_root, fs::path("/e"));
  EXPECT_EQ(layout.cursor_extension_root, fs::path("/c"));
  EXPECT_EQ(layout.remote_nodes_local_json, fs::path("/etc/nodes.json"));
  EXPECT_EQ(layout.codex_plugin_source,
            f.dir / "payload" / "remote-linux" / "plugins" / "tamrel-codex");
  // With both plugin folders present, the one directly below "payload" wins over the one below
  // "remote-linux".
  fs::create_directories(f.dir / "payload" / "plugins" / "tamrel-codex");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(build_installer_layout({}, log).codex_plugin_source,
            f.dir / "payload" / "plugins" / "tamrel-codex");
  ::testing::internal::GetCapturedStdout();
}

TEST(InstallerLayout, LinuxCounterpartsOfUnsetWindowsVariables) {
  LayoutFixture f;
  // nullopt removes the variable, unlike the blank text used in the fixture. These overrides sit
  // on top of the fixture's and are undone first.
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv state("XDG_STATE_HOME", (f.dir / "xdg-state").string());
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", (f.dir / "linux-home").string());
  ScopedEnv machine("PROGRAMDATA", std::nullopt);
  ::testing::internal::CaptureStdout();
  InstallerHelperLog log = open_helper_log(f.dir / "logs", {}, "layout");
  const InstallerLayout layout = build_installer_layout({}, log);
  ::testing::internal::GetCapturedStdout();
  // The folder is "tamrel" in lower case below XDG_STATE_HOME, but "Tamrel" below LOCALAPPDATA in
  // the first test. On a case-sensitive file system these are different roots.
  EXPECT_EQ(layout.install_root, f.dir / "xdg-state" / "tamrel");
  // A fixed system path, which the test only compares with the result.
  EXPECT_EQ(layout.machine_data_root, fs::path("/var/lib/Tamrel"));
  EXPECT_EQ(layout.extension_root, f.dir / "linux-home" / ".vscode" / "extensions");
  EXPECT_EQ(layout.cursor_extension_root, f.dir / "linux-home" / ".cursor" / "extensions");
}

// The steps build on each other: each new folder or file outranks the places found before it, so
// their order cannot be changed freely. Unelevated, the ranking ends as the current folder's
// "payload", the installer's own folder if it holds the program, "payload" inside that folder,
// then "payload" one level up.
TEST(InstallerLayout, PayloadRootProbes) {
  TempDir dir;
  ScopedCurrentPath cwd(dir / ".");
  fs::create_directories(dir / "work");
  const fs::path installer = dir / "kit" / "bin" / "tamrel-installer";
  fs::create_directories(installer.parent_path());
  // Taken from current_path() rather than from dir, because the system may spell the same folder
  // differently, for instance when the temporary path runs through a link.
  const fs::path current_payload = fs::current_path() / "payload";
  {
    ScopedElevation user(false);
    // Nothing found anywhere: the current folder's "payload", even though it is missing.
    EXPECT_EQ(resolve_payload_root_for(installer), current_payload);
    EXPECT_EQ(resolve_payload_root_for({}), current_payload);
  }
  {
    // Elevated, the last resort is "payload" beside the installer, even though it is missing. With
    // no installer path there is nothing left to fall back to, so the call throws.
    ScopedElevation root(true);
    EXPECT_EQ(resolve_payload_root_for(installer), installer.parent_path() / "payload");
    EXPECT_THROW(resolve_payload_root_for({}), std::runtime_error);
  }
  // No elevation override is in force from here to the next block. The current folder has no
  // "payload" yet, so the same answer is expected with or without elevation.
  fs::create_directories(dir / "kit" / "payload");
  EXPECT_EQ(resolve_payload_root_for(installer), dir / "kit" / "payload");
  fs::create_directories(dir / "kit" / "bin" / "payload");
  EXPECT_EQ(resolve_payload_root_for(installer), dir / "kit" / "bin" / "payload");
  // A "tamrel" program beside the installer makes that folder itself the payload root, ahead of
  // the "payload" folder inside it.
  write_file(dir / "kit" / "bin" / "tamrel", "program");
  EXPECT_EQ(resolve_payload_root_for(installer), dir / "kit" / "bin");

  // Made last on purpose: once it exists it outranks the other places for an unelevated run and
  // would hide the steps above.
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
  // The environment names only alice. The other two must be found as folders beside hers.
  for (const char* name : {"alice", "bob", "carol"}) fs::create_directories(dir / "homes" / name);
  write_file(dir / "homes" / "file", "not a folder");
  ScopedEnv profile("USERPROFILE", (dir / "homes" / "alice").string());
  ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
  const PathList profiles = user_profile_directories();
  // A lower bound, since the list may hold more profiles than these three; ASSERT because the next
  // line indexes into it.
  ASSERT_GE(profiles.size(), 3u);
  EXPECT_EQ(profiles[0], dir / "homes" / "alice");
  // A count of exactly 1 fails for a profile that is listed twice as well as for one left out.
  EXPECT_EQ(std::count(profiles.begin(), profiles.end(), dir / "homes" / "bob"), 1);
  EXPECT_EQ(std::count(profiles.begin(), profiles.end(), dir / "homes" / "carol"), 1);
  EXPECT_EQ(std::count(profiles.begin(), profiles.end(), dir / "homes" / "file"), 0);

  // The system's folders first, then each user's; of two spellings the one that exists.
  const fs::path root = dir / "system";
  // Only the lower-case spelling is made here and below "local", so the "Cursor" spelling of both
  // must be absent from the result.
  fs::create_directories(root / "opt" / "cursor");
  fs::create_directories(dir / "local" / "cursor");
  const PathList cursor = editor_install_folders(EditorInstall::cursor, root);
  ASSERT_GE(cursor.size(), 4u);
  // Never created, yet expected in the list: a folder need not exist to be returned. Existence
  // only decides between two spellings of the same place.
  EXPECT_EQ(cursor[0], root / "usr" / "share" / "cursor");
  EXPECT_EQ(cursor[1], root / "opt" / "cursor");
  EXPECT_EQ(cursor[2], dir / "local" / "cursor");
  EXPECT_EQ(cursor[3], dir / "homes" / "alice" / "Applications" / "Cursor");
  EXPECT_EQ(std::count(cursor.begin(), cursor.end(), root / "opt" / "Cursor"), 0);
  EXPECT_EQ(std::count(cursor.begin(), cursor.end(), dir / "local" / "Cursor"), 0);
  // Each user's extracted archive, never a folder of sources in a home called "code".
  const PathList vscode = editor_install_folders(EditorInstall::vscode, root);
  // Bob has no such folder on disk; it is listed as a place to look, for other users as well as
  // the current one.
  EXPECT_EQ(std::count(vscode.begin(), vscode.end(), dir / "homes" / "bob" / "VSCode-linux-x64"),
            1);
  EXPECT_EQ(std::count(vscode.begin(), vscode.end(), dir / "homes" / "bob" / "code"), 0);
  EXPECT_EQ(std::count(vscode.begin(), vscode.end(), dir / "local" / "code-insiders"), 1);
}

TEST(InstallerLayout, SystemTools) {
  // The callers' names end in ".exe", which is dropped before the search; the plain "tar" below
  // shows that a name without it works too.
  const fs::path sh = system_tool_path("sh.exe");
  EXPECT_TRUE(sh == fs::path("/usr/bin/sh") || sh == fs::path("/bin/sh")) << sh;
  // A tool found nowhere comes back as its bare name instead of raising an error, so a caller
  // cannot take the result as proof that the tool exists.
  EXPECT_EQ(system_tool_path("no-such-tamrel-tool.exe"), fs::path("no-such-tamrel-tool"));
  EXPECT_EQ(openssh_tool_path("no-such-tamrel-ssh.exe"), "no-such-tamrel-ssh");
  const std::string ssh = openssh_tool_path("ssh.exe");
  EXPECT_TRUE(ssh == "ssh" || ssh.ends_with("bin/ssh")) << ssh;
  // Compares two truths: the result is an absolute path exactly when tar is in one of the two
  // folders. This lets the test pass on a machine without tar.
  EXPECT_EQ(system_tool_path("tar").string().substr(0, 1) == "/",
            fs::exists("/usr/bin/tar") || fs::exists("/bin/tar"));
}

// Only a root that is Tamrel's, empty or new may be given; the state root is Tamrel's whatever
// it holds. Tamrel's is a root that holds the installer's record written for it: a web app's
// "manifest.json", a copied Tamrel manifest, a lone status file or a record copied from another
// root is no proof, and a package folder is never an install root.
TEST(InstallRootGuard, WhichGivenRootsAreTamrels) {
  LayoutFixture f;
  const fs::path state_root = f.dir / "local" / "Tamrel";
  const std::string tamrel_manifest =
      R"({"artifacts": [{"logical_name": "payload/tamrel.exe", "sha256": "ab"}]})";
  // A genuine record made for another root. Its text is copied into a case below to show that the
  // record is tied to the root it was written for.
  TempDir elsewhere;
  write_file(elsewhere / "bin" / "tamrel", "x");
  record_placed_file(elsewhere.path(), elsewhere / "bin" / "tamrel");
  const std::string copied_record = testing::read_file(elsewhere / kPlacementRecordPath);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below the root; "" a folder
    bool record;                                             // the record written for the root
    std::string refusal;                                     // empty: accepted
  };
  // The expected texts are compared whole, after the root's path, so a change of wording in the
  // guard has to be made here too.
  const std::string foreign =
      " is not empty and is not Tamrel's: it holds no record "
      "(status/placed-files.tsv) of a Tamrel install made there. Give an "
      "empty or new folder, or the root of an earlier Tamrel install.";
  const std::string package =
      " is a Tamrel package folder (it holds payload/). Give an empty or "
      "new folder, or the root of an earlier Tamrel install.";
  // The package folder is refused although a genuine record is written for it, so the package
  // check must outrank the record.
  const Case cases[] = {
      {"new folder", {}, false, ""},
      {"empty folder", {{"", ""}}, false, ""},
      {"earlier install", {{"bin/claude", "x"}}, true, ""},
      {"a user's bin", {{"bin/claude", "x"}, {"share/x", "x"}}, false, foreign},
      {"a web app",
       {{"manifest.json", R"({"name": "app"})"}, {"status/notes.txt", "x"}},
       false,
       foreign},
      {"a copied Tamrel manifest beside the user's folders",
       {{"manifest.json", tamrel_manifest}, {"bin/x", "x"}, {"config/c", "x"}, {"registry/r", "x"}},
       false,
       foreign},
      {"a lone status file", {{"status/running-app-detection.txt", "x"}}, false, foreign},
      {"a record copied from another root",
       {{kPlacementRecordPath, copied_record}},
       false,
       foreign},
      {"a package folder",
       {{"manifest.json", tamrel_manifest}, {"payload/tamrel", "x"}},
       true,
       package},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "root";
    for (const auto& [name, text] : c.files) {
      // An empty name creates just the root. The "new folder" case has no entries at all, so its
      // root does not exist when the guard runs.
      if (name.empty()) {
        fs::create_directories(root);
      } else {
        write_file(root / name, text);
      }
    }
    // The record is written for the first listed file, after the files exist. A case that sets
    // record therefore needs at least one file, or front() would read from an empty list.
    if (c.record) record_placed_file(root, root / c.files.front().first);
    InstallerLayout layout;
    // The other layout paths stay empty, so these verdicts rest on the root and what it holds.
    layout.install_root = root;
    const std::string error = testing::message_of([&] {
      refuse_foreign_install_root({"install", "--install-root", root.string()}, layout);
    });
    // "(nothing raised)" is what the helper returns when the call does not throw, which keeps
    // acceptance and refusal in one comparison.
    EXPECT_EQ(error, c.refusal.empty() ? "(nothing raised)"
                                       : "Install root refused: " + root.string() + c.refusal);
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
  // The running installer's own package folder, by any spelling, even with "payload" elsewhere.
  write_file(dir / "package" / "manifest.json", tamrel_manifest);
  // "package/payload" is never created, so the match has to come from payload_root, not from a
  // folder on disk. The "/." in the root below tests the comparison of spellings, and the message
  // repeats the root as the layout has it.
  layout.payload_root = dir / "package" / "payload";
  layout.install_root = dir / "package" / ".";
  EXPECT_EQ(testing::message_of([&] {
              refuse_foreign_install_root({"install", "--install-root", "."}, layout);
            }),
            "Install root refused: " + layout.install_root.string() + package);
  // Cleared so that the package rule plays no part in the last two checks.
  layout.payload_root.clear();
  // The state root, full of the user's messages, and the default root without the option.
  write_file(state_root / "mailbox" / "messages" / "m1.json", "{}");
  // Not empty and without a record, which would be refused as foreign anywhere else; being the
  // state root is enough.
  layout.install_root = state_root;
  EXPECT_NO_THROW(
      refuse_foreign_install_root({"install", "--install-root", state_root.string()}, layout));
  // The same regular file that was refused above now passes, because the arguments carry no
  // "--install-root": the guard judges only a root that was given.
  layout.install_root = dir / "file";
  EXPECT_NO_THROW(refuse_foreign_install_root({"install"}, layout));
}

// An owned folder that is a link, at any level, or a file where a folder belongs, is refused
// with its path and what it names, before anything changes; the state root is no exception.
TEST(InstallRootGuard, LinkedOrMisplacedOwnedEntriesAreRefused) {
  struct Case {
    const char* name;
    const char* link;     // below the root, made a link to the user's folder
    const char* file;     // below the root, made a regular file
    std::string refusal;  // after "Install root refused: <root>/"
  };
  // At most one of link and file is set in a case. "manifest.json/x" is a file whose parent makes
  // manifest.json a folder, and "codex/plugins" puts a file where a folder belongs one level down.
  const Case cases[] = {
      {"nothing owned yet", nullptr, nullptr, ""},
      {"bin a link", "bin", nullptr, "bin is a link to "},
      {"a link one level down", "mcp/opencode", nullptr, "mcp/opencode is a link to "},
      {"the record a link", "status/placed-files.tsv", nullptr,
       "status/placed-files.tsv is a link to "},
      {"status a file", nullptr, "status", "status is not a folder."},
      {"a file on the way down", nullptr, "codex/plugins", "codex/plugins is not a folder."},
      {"manifest a folder", nullptr, "manifest.json/x", "manifest.json is not a file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "root";
    const fs::path user = dir / "local-bin";
    write_file(user / "claude", "x");
    // Gives the root some content in each case, including the one where nothing owned exists yet
    // and no refusal is expected.
    write_file(root / "mailbox" / "m.json", "{}");
    if (c.link != nullptr) {
      // "mcp/opencode" needs its real parent "mcp" first, so that the link sits one level down and
      // not at the top.
      fs::create_directories((root / c.link).parent_path());
      fs::create_symlink(user, root / c.link);
    }
    if (c.file != nullptr) write_file(root / c.file, "x");
    InstallerLayout layout;
    layout.install_root = root;
    // Set by hand because the refusal of a link names this folder as the one put on the PATH.
    layout.install_bin_dir = root / "bin";
    const std::string error = testing::message_of([&] { refuse_linked_owned_entries(layout); });
    if (c.refusal.empty()) {
      EXPECT_EQ(error, "(nothing raised)");
    } else if (c.link != nullptr) {
      EXPECT_EQ(error, "Install root refused: " + root.string() + "/" + c.refusal + user.string() +
                           "; Tamrel places and removes its files only in folders of its own. "
                           "Remove the link (the path step puts " +
                           (root / "bin").string() + " on the PATH).");
    } else {
      EXPECT_EQ(error, "Install root refused: " + root.string() + "/" + c.refusal);
    }
    // The file behind the link must survive in each case: refusing may not touch the folder the
    // link names.
    EXPECT_TRUE(fs::exists(user / "claude"));
  }
}

// A root is Tamrel's from the first run that takes it into use, even when that run stops before
// it places anything: the next run may go on.
TEST(InstallRootGuard, ARootTakenIntoUseStaysTamrels) {
  TempDir dir;
  InstallerLayout layout;
  layout.install_root = dir / "root";
  const Arguments args = {"install-step", "prepare", "--install-root",
                          layout.install_root.string()};
  // Supplies the log. The block below ends the first run's lock at its closing brace, so the next
  // run does not have to wait for it.
  testing::ConfigLogFixture f;
  { const platform::FileLock first = open_install_root(args, layout, f.log); }
  // A status file alone is refused as foreign in the test above, so what lets the next run in is
  // the record left by the first opening.
  write_file(layout.install_root / "status" / "running-app-detection.txt", "none\n");
  EXPECT_TRUE(holds_placement_record_for(layout.install_root));
  EXPECT_NO_THROW({ const platform::FileLock next = open_install_root(args, layout, f.log); });
}

// A second run over the same root waits for the first and then refuses with a clear line.
TEST(InstallRootLock, SecondRunWaitsThenRefuses) {
  TempDir dir;
  InstallerLayout layout;
  layout.install_root = dir / "root";
  testing::ConfigLogFixture f;
  // Held until the end of the test, so the second attempt below meets a lock that is still taken.
  const platform::FileLock first = lock_install_root(layout, f.log);
  ASSERT_TRUE(first.held());
  // Cuts the wait so the test stays quick; the message must report this same figure, "after 50
  // ms".
  set_install_root_lock_wait_for_testing(std::chrono::milliseconds(50));
  const std::string lock = (layout.install_root / "status" / "install.lock").string();
  EXPECT_EQ(testing::message_of([&] { (void)lock_install_root(layout, f.log); }),
            "Install root busy: another Tamrel install or cleanup of " +
                layout.install_root.string() + " still holds " + lock +
                " after 50 ms; run again "
                "when it has finished.");
  // The wait is a process-wide setting that nothing restores by itself. The check above is an
  // EXPECT, so its failure still reaches this line.
  set_install_root_lock_wait_for_testing(kInstallRootLockWait);
}

}  // namespace
}  // namespace tamrel
