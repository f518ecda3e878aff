/*
 * Exercises the module guards, the Cursor preflight gate and the provider selection manifest
 * against temporary folders and a real helper log. The guard and preflight tests are tables whose
 * rows differ in one respect each, with a fresh log fixture per row so that line counts and
 * positions are exact. The manifest tests go through ManifestRun, which performs one write and
 * keeps the error text, the log lines and the folder for later checks. Expected messages are
 * spelled out in full, so a change of wording in the code has to be repeated here.
 */
#include "installer/core/module_authorization.h"

#include <functional>

#include <gtest/gtest.h>

#include "foundation/json_text.h"
#include "support/installer_config_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ConfigLogFixture;
using testing::message_of;
using testing::TempDir;

using Guard = void (*)(const Arguments&, InstallerHelperLog&, const std::string&);

// Ties a guard function to the flag it accepts and the exact texts it produces, so that a guard
// wired to another module's row would fail its case.
struct GuardCase {
  Guard guard;
  std::string flag;
  std::string log_prefix;
  std::string refusal;
};

TEST(ModuleAuthorization, EachGuardWantsItsOwnWholeFlag) {
  const std::vector<GuardCase> cases = {
      {authorize_codex_module_action, "--codex-module-selected", "codex_module",
       "Codex module action 'act' requires --codex-module-selected. Refusing to touch Codex "
       "outside the Codex module."},
      {authorize_cursor_module_action, "--cursor-module-selected", "cursor_module",
       "Cursor module action 'act' requires --cursor-module-selected. Refusing to touch Cursor "
       "outside the Cursor module."},
      {authorize_vscode_copilot_module_action, "--vscode-copilot-module-selected",
       "vscode_copilot_module",
       "VS Code Copilot module action 'act' requires --vscode-copilot-module-selected. Refusing "
       "to touch VS Code Copilot outside its module."},
      {authorize_vscode_native_module_action, "--vscode-native-module-selected",
       "vscode_native_module",
       "VS Code native module action 'act' requires --vscode-native-module-selected. Refusing to "
       "touch VS Code native outside its module."},
      {authorize_a2a_action, "--a2a-selected", "a2a",
       "A2A action 'act' requires --a2a-selected. Refusing to touch its service, relay process, "
       "config, or payload."},
      {authorize_remote_module_action, "--remote-module-selected", "remote_module",
       "Remote module action 'act' requires --remote-module-selected. Refusing to touch remote "
       "nodes outside the Remote module."},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.flag);
    ConfigLogFixture fixture;
    // The accepted call comes first and is not wrapped: a throw here would fail the test, and its
    // log line is expected at index 0 below.
    c.guard({"install-step", "act", c.flag}, fixture.log, "act");
    // Near misses: a value after the flag, a prefix, another module's flag, a different case.
    const std::string prefix = c.flag.substr(0, c.flag.size() - 1);
    // Index 2 is the first letter after the two dashes, and it is lowercase in each flag listed,
    // so the arithmetic gives its capital: "--codex-module-selected" becomes
    // "--Codex-module-selected".
    std::string upper = c.flag;
    upper[2] = static_cast<char>(upper[2] - 'a' + 'A');
    const std::string other = c.flag == "--codex-module-selected" ? "--cursor-module-selected"
                                                                  : "--codex-module-selected";
    for (const Arguments& args :
         {Arguments{"install-step", "act", c.flag + "=1"}, Arguments{"install-step", "act", prefix},
          Arguments{"install-step", "act", other}, Arguments{"install-step", "act", upper}}) {
      EXPECT_EQ(message_of([&] { c.guard(args, fixture.log, "act"); }), c.refusal);
    }
    const auto lines = fixture.lines();
    // One accepted call and four near misses make five lines. An extra line would mean that a
    // guard logs more than once per call.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], c.log_prefix + "_authorized action=act source=explicit_" + c.flag);
    for (std::size_t i = 1; i < 5; ++i) {
      EXPECT_EQ(lines[i],
                c.log_prefix + "_authorization_failed action=act reason=missing_" + c.flag);
    }
  }
}

TEST(ModuleAuthorization, CursorPreflightReadiness) {
  // make receives the state path and puts something there, or nothing at all; its parent folder
  // already exists by then.
  struct Case {
    std::string name;
    std::function<void(const fs::path& state)> make;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"absent", [](const fs::path&) {}, false},
      {"ready", [](const fs::path& p) { testing::write_file(p, R"({"status":"ready"})"); }, true},
      {"other case", [](const fs::path& p) { testing::write_file(p, R"({"status":"Ready"})"); },
       false},
      {"number", [](const fs::path& p) { testing::write_file(p, R"({"status":1})"); }, false},
      {"blocked", [](const fs::path& p) { testing::write_file(p, R"({"status":"blocked"})"); },
       false},
      {"not json", [](const fs::path& p) { testing::write_file(p, R"({"status":"ready")"); },
       false},
      {"nested only",
       [](const fs::path& p) { testing::write_file(p, R"({"detail":{"status":"ready"}})"); },
       false},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, false},
      {"link to a ready file",
       [](const fs::path& p) {
         // The target's content would pass if the link were followed, so the expected false comes
         // from the file type check and not from the text.
         testing::write_file(p.parent_path() / "elsewhere.json", R"({"status":"ready"})");
         fs::create_symlink(p.parent_path() / "elsewhere.json", p);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    InstallerLayout layout;
    layout.install_root = root.path();
    const fs::path state = cursor_preflight_state_path(layout.install_root);
    EXPECT_EQ(state, root.path() / "status" / "cursor-preflight.json");
    // Done before make runs, because the rows write, link or create directly at the state path and
    // the link row also puts its target in this folder.
    fs::create_directories(state.parent_path());
    c.make(state);
    ConfigLogFixture fixture;
    EXPECT_EQ(check_cursor_module_preflight_gate(layout, "cursor-mcp", fixture.log), c.ready);
    const auto lines = fixture.lines();
    // The gate's own line is looked up at the end, because the readiness check may log an
    // unreadable file before it.
    EXPECT_EQ(lines.back(), c.ready ? "cursor_module_action_allowed action=cursor-mcp "
                                      "source=successful_preflight"
                                    : "cursor_module_action_skipped action=cursor-mcp "
                                      "reason=preflight_not_ready mutations=none");
  }
}

TEST(ModuleAuthorization, SnapshotRootIsUnderTheStateRoot) {
  TempDir dir;
  // Sets the variable the state root is resolved from for the length of this test, so the expected
  // path does not depend on the machine's real profile.
  testing::ScopedEnv local("LOCALAPPDATA", (dir.path() / "local").string());
  EXPECT_EQ(cursor_snapshot_root(),
            dir.path() / "local" / "Tamrel" / "installer-snapshots" / "cursor");
}

TEST(ModuleAuthorization, MachineStepSuccess) {
  // Success has no return value to compare; the call passes by not throwing.
  require_machine_step_success({true, false, 0, ""}, "service start");
  EXPECT_EQ(message_of([] {
              require_machine_step_success({false, true, 5, "access denied"}, "service start");
            }),
            "service start failed: access denied error_code=5");
}

// Performs one manifest write in its constructor and keeps what the test needs afterwards. The
// root is a member, so the written files live as long as the run does, while the log fixture is
// local and its lines are therefore copied out. error reads "(nothing raised)" when the write did
// not throw.
struct ManifestRun {
  TempDir root;
  InstallerLayout layout;
  std::string error;
  std::vector<std::string> lines;
  ManifestRun(const std::string& feature, const Arguments& args) {
    layout.install_root = root.path();
    ConfigLogFixture fixture;
    error =
        message_of([&] { write_provider_selection_manifest(layout, feature, args, fixture.log); });
    lines = fixture.lines();
  }
  fs::path status() const { return root.path() / "status"; }
  nlohmann::json document(const std::string& name) const {
    return *parse_untrusted_json(testing::read_file(status() / name));
  }
};

// Finds a provider by id, so tests need not know its position in the table. The result is a JSON
// null when no record matches.
nlohmann::json record_of(const nlohmann::json& document, const std::string& provider) {
  for (const auto& record : document["providers"]) {
    if (record["provider_id"] == provider) return record;
  }
  return {};
}

TEST(ProviderSelectionManifest, SelectedModuleAndItsPeers) {
  ManifestRun run("codex-plugin", {"install-step", "codex-plugin", "--codex-module-selected"});
  EXPECT_EQ(run.error, "(nothing raised)");
  const std::string step_text =
      testing::read_file(run.status() / "provider-selection-codex-plugin.json");
  // Compares the raw text and not the parsed JSON, so the two files have to agree byte for byte.
  EXPECT_EQ(step_text, testing::read_file(run.status() / "provider-selection-latest.json"));
  const nlohmann::json document = run.document("provider-selection-codex-plugin.json");
  EXPECT_EQ(document["schema_version"], "1");
  const std::string install_id = document["install_id"];
  // The timestamp changes from run to run, so just the fixed beginning and the closing "Z" are
  // compared.
  EXPECT_TRUE(install_id.starts_with("installer-step-codex-plugin-20")) << install_id;
  EXPECT_TRUE(install_id.ends_with("Z")) << install_id;
  // Pins the size of the contract table, and the next lines pin Codex as its first entry. Adding
  // or reordering providers means updating this test, including the peer loop that runs from 1 to
  // 7.
  ASSERT_EQ(document["providers"].size(), 8u);
  const nlohmann::json codex = document["providers"][0];
  EXPECT_EQ(codex["provider_id"], "codex");
  EXPECT_EQ(codex["detected"], true);
  EXPECT_EQ(codex["default_checked"], true);
  EXPECT_EQ(codex["selected"], true);
  EXPECT_EQ(codex["selection_source"], "install-step-module-authorization");
  EXPECT_EQ(codex["detection_evidence"], "install-step codex-plugin");
  EXPECT_EQ(codex["default_reason"], "explicit selected module flag present");
  EXPECT_EQ(codex["checkbox_property"], "TAMREL_PROVIDER_CODEX");
  for (std::size_t i = 1; i < 8; ++i) {
    const nlohmann::json peer = document["providers"][i];
    EXPECT_EQ(peer["detected"], false);
    EXPECT_EQ(peer["selected"], false);
    EXPECT_EQ(peer["default_checked"], false);
    EXPECT_EQ(peer["selection_source"], "install-step-unselected-peer");
    // The writer never fills in evidence for a peer, so the field keeps its empty default.
    EXPECT_EQ(peer["detection_evidence"], "");
    EXPECT_EQ(peer["default_reason"], "not selected for this install-step");
  }
  EXPECT_EQ(run.lines.back(),
            "provider_selection_manifest_written step=codex-plugin provider=codex selected=true "
            "path=" +
                (run.status() / "provider-selection-codex-plugin.json").string());
}

TEST(ProviderSelectionManifest, ProvidersWithoutAFlagAndFeaturesWithoutAProvider) {
  // No module flag is passed, yet the record is selected and carries the same reason text as a
  // flagged module.
  ManifestRun antigravity("antigravity-mcp", {"install-step", "antigravity-mcp"});
  EXPECT_EQ(antigravity.error, "(nothing raised)");
  const nlohmann::json record =
      record_of(antigravity.document("provider-selection-latest.json"), "antigravity");
  EXPECT_EQ(record["selected"], true);
  EXPECT_EQ(record["default_reason"], "explicit selected module flag present");

  // A Codex feature without its flag is written unselected (the module guard refuses it first).
  ManifestRun codex("codex-plugin", {"install-step", "codex-plugin"});
  // Being unselected is not an error in itself for this provider; the writer's final refusal
  // covers the VS Code ones.
  EXPECT_EQ(codex.error, "(nothing raised)");
  EXPECT_EQ(record_of(codex.document("provider-selection-latest.json"), "codex")["selected"],
            false);

  // The Codex flag is present in each run, which shows that the feature name decides whether a
  // manifest is due. "Codex-plugin" differs from a known feature just by its capital letter, so
  // the lookup is case-sensitive.
  for (const std::string feature : {"path", "prepare", "Codex-plugin", "local-discovery"}) {
    ManifestRun none(feature, {"install-step", feature, "--codex-module-selected"});
    EXPECT_EQ(none.error, "(nothing raised)");
    EXPECT_FALSE(fs::exists(none.status())) << feature;
    EXPECT_TRUE(none.lines.empty()) << feature;
  }
}

TEST(ProviderSelectionManifest, VscodeWithoutItsFlagIsRefusedAfterWriting) {
  // Passes the flag of the other VS Code module, so this also proves that one VS Code flag does
  // not select its sibling.
  ManifestRun run("vscode-native-mcp",
                  {"install-step", "vscode-native-mcp", "--vscode-copilot-module-selected"});
  EXPECT_EQ(run.error,
            "VS Code install-step vscode-native-mcp has no selected provider manifest "
            "authorization.");
  // The files are there despite the error, because the refusal is thrown after both writes.
  EXPECT_TRUE(fs::exists(run.status() / "provider-selection-vscode-native-mcp.json"));
  EXPECT_EQ(record_of(run.document("provider-selection-latest.json"), "vscode_native")["selected"],
            false);
}

TEST(ProviderSelectionManifest, RemoteNeedsTheUsersOwnSelection) {
  ManifestRun selected("remote-discovery",
                       {"install-step", "remote-discovery", "--remote-module-selected"});
  EXPECT_EQ(selected.error, "(nothing raised)");
  const nlohmann::json remote =
      record_of(selected.document("provider-selection-remote-discovery.json"), "remote");
  EXPECT_EQ(remote["selected"], true);
  EXPECT_EQ(remote["default_checked"], true);
  // "user" appears for a selected remote provider; the Codex test above expects the ordinary
  // module source for its selected record.
  EXPECT_EQ(remote["selection_source"], "user");

  ManifestRun unselected("remote-enroll", {"install-step", "remote-enroll"});
  EXPECT_EQ(unselected.error, "(nothing raised)");
  const nlohmann::json record =
      record_of(unselected.document("provider-selection-remote-enroll.json"), "remote");
  // Without the flag the remote step is still recorded and does not throw, but its source falls
  // back to the ordinary one.
  EXPECT_EQ(record["selected"], false);
  EXPECT_EQ(record["selection_source"], "install-step-module-authorization");
}

TEST(ProviderSelectionManifest, AnUnwritableStatusFolderFailsTheStep) {
  TempDir root;
  // A regular file takes the name of the folder, so creating the directory fails whatever rights
  // the test runs with.
  testing::write_file(root.path() / "status", "a file where the folder goes");
  InstallerLayout layout;
  layout.install_root = root.path();
  ConfigLogFixture fixture;
  // Matches the beginning alone, since what follows depends on the temporary path and the system.
  // Getting this message also shows that validation had already passed.
  EXPECT_TRUE(message_of([&] {
                write_provider_selection_manifest(layout, "claude-mcp", {"install-step"},
                                                  fixture.log);
              }).starts_with("could not create directory: "));
}

}  // namespace
}  // namespace tamrel
