/*
 * Drives the bridge installs and removals against real folders in a fixture home, with a fake
 * editor program found through PATH. BridgeFixture lays out a complete payload, and environment
 * variables tell the fake what to print and which exit codes to give, so they have to be set
 * before the install call that starts it. The tests then compare up to three traces: what is left
 * in the extension folder, the lines of the helper log, and the fake's own record of its runs.
 */
#include "installer/config/bridge_extensions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "support/installer_config_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ConfigLogFixture;
using testing::FixtureHome;
using testing::message_of;
using testing::read_file;
using testing::write_file;

// A fixture home with the fake editors on PATH, a bridge payload and an extension root.
struct BridgeFixture {
  // home must stay the first member: members are initialised in declaration order, and the paths
  // below are built from home.dir.
  FixtureHome home;
  fs::path fakes = home.dir / "fakes";
  fs::path payload = home.dir / "payload" / "bridge";
  fs::path vsix = home.dir / "payload" / "bridge.vsix";
  fs::path root = home.dir / "extensions";
  fs::path editor_log = home.dir / "editor.jsonl";
  BridgeRegistrationOptions options;
  // version is pasted in as raw JSON, so the default carries its own quotes. The publisher is
  // written with a capital T, which lets the tests tell case-kept folder names from lower-cased
  // ids.
  BridgeFixture(const std::string& name, const std::string& version = "\"0.2.0\"") {
    fs::create_directories(fakes);
    fs::create_directories(home.dir / "state");
    // One fake program plays both editors, copied under each name; its record holds the name it
    // ran as, so a test can check which editor was called.
    for (const char* editor : {"code", "cursor"}) {
      fs::copy_file(testing::fixture_program("fake_editor_cli"), fakes / editor);
    }
    // The fakes' folder comes first, so code and cursor resolve to the copies before anything in
    // the system folders.
    home.set("PATH", fakes.string() + ":/usr/bin:/bin");
    home.set("FAKE_EDITOR_LOG", editor_log.string());
    home.set("FAKE_EDITOR_STATE", (home.dir / "state").string());
    write_file(payload / "package.json", "{\"publisher\": \"Tamrel\", \"name\": \"" + name +
                                             "\", \"version\": " + version + "}");
    // Together with package.json this is the smallest payload the completeness check accepts. The
    // VSIX needs no real content, because the installer checks that the file exists and then
    // passes its path to the fake.
    write_file(payload / "out" / "extension.js", "// bridge\n");
    write_file(vsix, "PK");
    // One millisecond in place of the one-second default keeps the retry tests quick and leaves
    // the number of attempts at three.
    options.cursor_retry_delay = std::chrono::milliseconds(1);
    options.cursor_search.attempt_delay = std::chrono::milliseconds(1);
  }
  // Filters on the first argument, so other calls of the fake are not counted as installs. A
  // missing log file means no runs and gives an empty list, not an error.
  std::vector<nlohmann::json> editor_runs(const std::string& first_arg) const {
    std::vector<nlohmann::json> runs;
    if (!fs::exists(editor_log)) return runs;
    for (const auto& line : split_string(read_file(editor_log), '\n')) {
      // The log holds one JSON object per line; the empty piece after the last line feed would
      // make the parser throw.
      if (line.empty()) continue;
      const auto run = nlohmann::json::parse(line);
      if (run["args"][0] == first_arg) runs.push_back(run);
    }
    return runs;
  }
};

// Keeps the log's order, so comparing with an expected list checks the sequence of steps as well
// as their text.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                        const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

TEST(BridgeExtensions, VsCodeInstallReplacesOldCopiesScrubsTheRegistryAndRegistersOnce) {
  BridgeFixture b("tamrel-vscode-copilot-bridge");
  // Each name comes close to a rule without meeting it: the first lacks the hyphen that ends the
  // velk prefix, the second has another publisher, and the third is the native bridge, which a
  // Copilot install must leave alone.
  const std::vector<std::string> kept = {"tamrel.tamrel-velk", "other.ext-1.0",
                                         "tamrel.tamrel-vscode-native-bridge-0.1.0"};
  for (const auto& name : kept) fs::create_directories(b.root / name);
  // The first goes by the package's own case-exact prefix, the second by the fixed quarn prefix
  // once lowered, and the third because a VS Code install also clears Cursor bridges from its
  // root.
  for (const char* gone : {"Tamrel.tamrel-vscode-copilot-bridge-0.1.0", "TAMREL.TAMREL-QUARN-X-1",
                           "tamrel.tamrel-cursor-bridge-0.1.0"}) {
    fs::create_directories(b.root / gone);
  }
  // The name matches an owned prefix, but the removal takes sub-folders and leaves files.
  write_file(b.root / "tamrel.tamrel-cursor-bridge-notes", "a file, never removed");
  write_file(
      b.root / "extensions.json",
      R"([{"identifier":{"id":"tamrel.tamrel-vscode-copilot-bridge"}},{"identifier":{"id":"other.ext"}}])");
  // The second line is a deprecation warning, which the VS Code log must still contain; the Cursor
  // path would drop it.
  b.home.set("FAKE_EDITOR_OUTPUT",
             "Installing extensions...<LF>(node:1) [DEP0040] DeprecationWarning: punycode<LF>");
  ConfigLogFixture f;
  install_vscode_extension(b.payload, b.vsix, b.root, vscode_bridge_extension_ids(), f.log,
                           b.options);
  const auto lines = f.lines();

  const fs::path target = b.root / "Tamrel.tamrel-vscode-copilot-bridge-0.2.0";
  EXPECT_EQ(read_file(target / "out" / "extension.js"), "// bridge\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(b.root)) {
    left.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted. Capitals come before small letters in
  // this comparison, which puts the Tamrel folder first.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{
                      "Tamrel.tamrel-vscode-copilot-bridge-0.2.0", "extensions.json",
                      "other.ext-1.0", "tamrel.tamrel-cursor-bridge-notes", "tamrel.tamrel-velk",
                      "tamrel.tamrel-vscode-native-bridge-0.1.0"}));
  EXPECT_EQ(read_file(b.root / "extensions.json"), R"([{"identifier":{"id":"other.ext"}}])");
  const auto installs = b.editor_runs("--install-extension");
  // ASSERT ends the test on a wrong count, since the checks below index the first run.
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0]["args"],
            nlohmann::json({"--install-extension", b.vsix.string(), "--force"}));
  EXPECT_EQ(installs[0]["name"], "code");
  EXPECT_EQ(lines_starting(lines, "vscode-extension-install"),
            (std::vector<std::string>{
                "vscode-extension-install begin: code --install-extension " + b.vsix.string() +
                    " --force",
                "vscode-extension-install> Installing extensions...",
                "vscode-extension-install> (node:1) [DEP0040] DeprecationWarning: punycode",
                "vscode-extension-install end exit_code=0"}));
  EXPECT_EQ(lines.back(), "VS Code extension registered through VS Code CLI: " + b.vsix.string());
}

TEST(BridgeExtensions, VsCodeRegistrationIsASingleAttempt) {
  BridgeFixture b("tamrel-vscode-native-bridge");
  // The first install run fails and a second one would succeed, so getting the error at all shows
  // that no second run was made.
  b.home.set("FAKE_EDITOR_INSTALL_EXITS", "1,0");
  ConfigLogFixture f;
  EXPECT_EQ(message_of([&] {
              install_vscode_extension(b.payload, b.vsix, b.root,
                                       vscode_native_bridge_extension_ids(), f.log, b.options);
            }),
            "VS Code extension registration failed: code --install-extension local VSIX failed.");
  EXPECT_EQ(b.editor_runs("--install-extension").size(), 1u);

  // Without the fakes' folder on PATH there is no editor to find, so this install fails at the
  // lookup and not at the exit code.
  b.home.set("PATH", "/usr/bin:/bin");
  EXPECT_EQ(message_of([&] {
              install_vscode_extension(b.payload, b.vsix, b.root,
                                       vscode_native_bridge_extension_ids(), f.log, b.options);
            }),
            "VS Code extension registration failed: working VS Code CLI not found.");
  // The folder is in place before the registration is tried.
  EXPECT_TRUE(fs::exists(b.root / "Tamrel.tamrel-vscode-native-bridge-0.2.0" / "package.json"));
}

TEST(BridgeExtensions, CursorRetriesWithAFreshDiscoveryEachTime) {
  {
    BridgeFixture b("tamrel-cursor-bridge");
    // The first liveness check fails and the next passes, so round 1 ends without a CLI and round
    // 2 installs. That is why the begin line carries attempt=2.
    b.home.set("FAKE_EDITOR_VERSION_EXITS", "1,0");
    b.home.set("FAKE_EDITOR_OUTPUT",
               "(node:1) [DEP0169] DeprecationWarning: url.parse<LF>installed<LF>");
    ConfigLogFixture f;
    install_cursor_extension(b.payload, b.vsix, b.root, f.log, b.options);
    const auto lines = f.lines();
    // The list has no deprecation line, although the fake printed one ahead of "installed".
    EXPECT_EQ(lines_starting(lines, "cursor-extension-install"),
              (std::vector<std::string>{
                  "cursor-extension-install retry reason=live_cli_not_found attempt=1",
                  "cursor-extension-install begin attempt=2: cursor --install-extension " +
                      b.vsix.string() + " --force",
                  "cursor-extension-install> installed",
                  "cursor-extension-install end attempt=2 exit_code=0"}));
    EXPECT_EQ(lines_starting(lines, "Cursor extension registered through Cursor CLI: ").size(), 1u);
  }
  BridgeFixture b("tamrel-cursor-bridge");
  // A single 1 makes the install runs of all three rounds fail. Each round does find its CLI, so
  // the error is the one thrown after the loop.
  b.home.set("FAKE_EDITOR_INSTALL_EXITS", "1");
  ConfigLogFixture f;
  EXPECT_EQ(
      message_of([&] { install_cursor_extension(b.payload, b.vsix, b.root, f.log, b.options); }),
      "Cursor extension registration failed after live-CLI rediscovery retries.");
  const auto lines = f.lines();
  EXPECT_EQ(lines_starting(lines, "cursor-extension-install begin").size(), 3u);
  EXPECT_EQ(lines_starting(lines, "cursor-extension-install end").size(), 3u);
  // The third round writes its retry line too before the loop ends, so the count equals the number
  // of attempts.
  EXPECT_EQ(
      lines_starting(lines, "cursor-extension-install retry reason=registration_failed").size(),
      3u);
  EXPECT_EQ(b.editor_runs("--install-extension").size(), 3u);
}

TEST(BridgeExtensions, CursorWithoutACommandLineFailsAfterThreeDiscoveries) {
  BridgeFixture b("tamrel-cursor-bridge");
  b.home.set("PATH", "/usr/bin:/bin");
  ConfigLogFixture f;
  EXPECT_EQ(
      message_of([&] { install_cursor_extension(b.payload, b.vsix, b.root, f.log, b.options); }),
      "Cursor extension registration failed: stable live Cursor CLI not found.");
  // Rounds 1 and 2 log a retry; round 3 is the last and throws before that line, so two lines
  // stand for three lookups.
  EXPECT_EQ(
      lines_starting(f.lines(), "cursor-extension-install retry reason=live_cli_not_found").size(),
      2u);
}

TEST(BridgeExtensions, PayloadChecksComeBeforeAnyChange) {
  // spoil breaks one part of an otherwise complete fixture, so each case stops at a different
  // payload check.
  struct Case {
    std::string name;
    std::function<void(BridgeFixture&)> spoil;
    std::string message;  // <D> payload folder, <V> VSIX, <P> package.json
  };
  const std::vector<Case> cases = {
      {"no runtime file", [](BridgeFixture& b) { fs::remove(b.payload / "out" / "extension.js"); },
       "Cursor extension payload missing required package/runtime files: <D>"},
      {"no vsix", [](BridgeFixture& b) { fs::remove(b.vsix); },
       "Cursor extension VSIX payload missing: <V>"},
      {"no version",
       [](BridgeFixture& b) {
         // Publisher and name stay, so the id could still be read; it is the target folder's name
         // that cannot be built without a version.
         write_file(b.payload / "package.json",
                    "{\"publisher\": \"Tamrel\", \"name\": \"tamrel-cursor-bridge\"}");
       },
       "extension package is missing publisher, name, or version: <P>"},
  };
  for (const auto& c : cases) {
    BridgeFixture b("tamrel-cursor-bridge");
    // This old copy matches an owned prefix and would be gone if any clearing ran ahead of the
    // checks.
    fs::create_directories(b.root / "tamrel.tamrel-cursor-bridge-0.1.0");
    c.spoil(b);
    ConfigLogFixture f;
    std::string expected = c.message;
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"<D>", b.payload.string()},
          {"<V>", b.vsix.string()},
          {"<P>", (b.payload / "package.json").string()}}) {
      // Each message holds one mark, so the other two searches find nothing and leave the text
      // alone.
      if (const auto at = expected.find(mark); at != std::string::npos) {
        expected.replace(at, mark.size(), value);
      }
    }
    EXPECT_EQ(
        message_of([&] { install_cursor_extension(b.payload, b.vsix, b.root, f.log, b.options); }),
        expected)
        << c.name;
    EXPECT_TRUE(fs::exists(b.root / "tamrel.tamrel-cursor-bridge-0.1.0")) << c.name;
  }
}

TEST(BridgeExtensions, PackageNamesAndCursorPrefixes) {
  // The capitals in the name show that the three readers keep the file's case, while the prefix
  // list further down is lowered.
  BridgeFixture b("Tamrel-Cursor-Bridge");
  const fs::path package = b.payload / "package.json";
  EXPECT_EQ(read_extension_id(package), "Tamrel.Tamrel-Cursor-Bridge");
  EXPECT_EQ(read_extension_folder_prefix(package), "Tamrel.Tamrel-Cursor-Bridge-");
  EXPECT_EQ(read_extension_folder_name(package), "Tamrel.Tamrel-Cursor-Bridge-0.2.0");
  // With no payload folder set, the list is just the two fixed ids.
  InstallerLayout layout;
  EXPECT_EQ(find_cursor_bridge_extension_dirs(layout),
            (std::vector<std::string>{"tamrel.tamrel-cursor-bridge",
                                      "tamrel.tamrel-quarn-cursor-bridge"}));
  layout.cursor_extension_dir = b.payload;
  // The payload's prefix differs from the fixed id by its closing hyphen, so both stay in the
  // list, and the shorter one sorts first.
  EXPECT_EQ(find_cursor_bridge_extension_dirs(layout),
            (std::vector<std::string>{"tamrel.tamrel-cursor-bridge", "tamrel.tamrel-cursor-bridge-",
                                      "tamrel.tamrel-quarn-cursor-bridge"}));
  EXPECT_EQ(vscode_bridge_extension_ids().size(), 6u);
  EXPECT_EQ(all_vscode_bridge_extension_ids().size(), 7u);
}

TEST(BridgeExtensions, PrefixRemovalKeepsCaseAndUnresolvedCommandLinesAreAnswers) {
  BridgeFixture b("x");
  // Two names that differ in case alone need a case-sensitive file system to exist side by side.
  fs::create_directories(b.root / "TAMREL.A-1");
  fs::create_directories(b.root / "tamrel.a-1");
  ConfigLogFixture f;
  remove_extension_folders_with_prefix(b.root, "tamrel.a-", f.log);
  EXPECT_TRUE(fs::exists(b.root / "TAMREL.A-1"));
  EXPECT_FALSE(fs::exists(b.root / "tamrel.a-1"));
  // The path does not exist, so resolution fails before a process is started and the reason comes
  // back as output, not as an exception.
  const BoundedProcessResult result = run_editor_cli_install_extension(b.home.dir / "none", b.vsix);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_EQ(result.standard_output,
            "editor CLI is not a regular file: " + (b.home.dir / "none").string());
}

TEST(BridgeExtensions, RemovalTakesOwnedFoldersAndKeepsTheUnrelatedOne) {
  BridgeFixture b("tamrel-cursor-bridge");
  const fs::path vscode = b.home.home / ".vscode" / "extensions";
  {
    // The extension folder does not exist yet; the removal must neither throw nor write a log line
    // in that state.
    ConfigLogFixture f;
    remove_vscode_bridge_extensions(f.log);
    EXPECT_TRUE(f.lines().empty());
  }
  // The first name is matched by its id, the second by a fixed prefix after lowering, and the
  // third by the fixed Cursor prefix even though this is the VS Code folder. The last belongs to
  // another publisher.
  for (const char* name :
       {"tamrel.tamrel-vscode-copilot-bridge-0.1.0", "TAMREL.TAMREL-VS-CODE-BRIDGE-0.0.9",
        "tamrel.tamrel-cursor-bridge-0.1.0", "someone.unrelated-1.0"}) {
    fs::create_directories(vscode / name);
  }
  // The keys here are folder names with a version, and they must still be matched to a bridge id.
  // The unrelated key names a folder that is not there and has to be kept all the same.
  write_file(vscode / ".obsolete",
             R"({"tamrel.tamrel-vscode-copilot-bridge-0.1.0":true,"someone.unrelated-0.9":true})");
  ConfigLogFixture f;
  remove_vscode_bridge_extensions(f.log);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(vscode)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".obsolete", "someone.unrelated-1.0"}));
  EXPECT_EQ(read_file(vscode / ".obsolete"), R"({"someone.unrelated-0.9":true})");

  InstallerLayout layout;
  // The Cursor removal takes its folder from the layout, while the VS Code removal above found its
  // own under the fixture's home.
  layout.cursor_extension_root = b.root;
  layout.cursor_extension_dir = b.payload;
  for (const char* name :
       {"tamrel.tamrel-cursor-bridge-0.1.0", "tamrel.tamrel-quarn-cursor-bridge-1",
        "tamrel.tamrel-velk-x-1", "someone.unrelated-1.0"}) {
    fs::create_directories(b.root / name);
  }
  remove_cursor_bridge_extensions(layout, f.log);
  left.clear();
  for (const auto& entry : fs::directory_iterator(b.root)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  // The Cursor removal applies its own ids, not the eight fixed prefixes.
  EXPECT_EQ(left, (std::vector<std::string>{"someone.unrelated-1.0", "tamrel.tamrel-velk-x-1"}));
}

}  // namespace
}  // namespace tamrel
