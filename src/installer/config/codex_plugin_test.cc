/*
 * Runs the whole install step against a fixture home, with a fake Codex program found through
 * PATH, and compares the files it leaves. The cases cover a ready run and its repeat, a failing
 * self-test, failing registrations, a bad payload, and removal after an install. Together they pin
 * down which files exist after each kind of failure, which depends on the order of steps in
 * install_codex_plugin.
 */
#include "installer/config/codex_plugin.h"

#include <regex>

#include <gtest/gtest.h>

#include "installer/config/codex_config.h"
#include "installer/config/codex_plugin_files.h"
#include "installer/config/config_removal.h"
#include "installer/core/placement_record.h"
#include "support/installer_config_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ConfigLogFixture;
using testing::FixtureHome;
using testing::message_of;
using testing::read_file;
using testing::write_file;

// A fixture home with the fake `codex` first on PATH, a plugin payload and an install root.
struct PluginFixture {
  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order they are declared.
  FixtureHome home;
  fs::path fakes = home.dir / "fakes";
  fs::path payload = home.dir / "payload" / "tamrel-codex";
  fs::path install = home.dir / "install";
  fs::path codex_log = home.dir / "codex.jsonl";
  PluginFixture() {
    fs::create_directories(fakes);
    fs::create_symlink(testing::fixture_program("fake_codex"), fakes / "codex");
    // The folder with the fake comes before the system folders, so its "codex" is met first in a
    // PATH search.
    home.set("PATH", fakes.string() + ":/usr/bin:/bin");
    home.set("FAKE_CODEX_LOG", codex_log.string());
    write_file(
        payload / ".codex-plugin" / "plugin.json",
        "{\"name\": \"tamrel-codex\", \"version\": \"0.1.0\", \"description\": \"Tamrel\"}\n");
    // The command differs from the program under test, so a payload copy left in place would not
    // equal the generated text the tests expect.
    write_file(payload / ".mcp.json", "{\"mcpServers\": {\"tamrel\": {\"command\": \"other\"}}}\n");
  }
  fs::path plugin() const { return install / "codex" / "plugins" / "tamrel-codex"; }
  fs::path marketplace() const {
    return install / "codex" / ".agents" / "plugins" / "marketplace.json";
  }
  fs::path status() const { return install / "status" / "codex-plugin.json"; }
  fs::path config() const { return home.home / ".codex" / "config.toml"; }
};

// Replaces the one value that changes between runs, so the rest of the document can be compared
// byte for byte.
std::string without_timestamp(const std::string& text) {
  return std::regex_replace(text, std::regex("\"updated_at\": \"[0-9TZ:-]+\""),
                            "\"updated_at\": \"<time>\"");
}

// The exit code alone selects between the two documents; the MCP file is expected to be valid in
// both. Paths are inserted without JSON escaping, so fixture paths must not need it.
std::string expected_status(const PluginFixture& p, const fs::path& log_path, int exit_code) {
  const bool ready = exit_code == 0;
  return std::string("{\n") + "  \"status\": \"" + (ready ? "ready" : "fatal") + "\",\n" +
         "  \"updated_at\": \"<time>\",\n" + "  \"plugin_registered\": true,\n" +
         "  \"direct_mcp_config_registered\": true,\n" + "  \"direct_mcp_config_path\": \"" +
         p.config().string() + "\",\n" + "  \"marketplace_path\": \"" + p.marketplace().string() +
         "\",\n" + "  \"plugin_path\": \"" + p.plugin().string() + "\",\n" +
         "  \"mcp_json_path\": \"" + (p.plugin() / ".mcp.json").string() + "\",\n" +
         "  \"mcp_json_valid\": true,\n" + "  \"mcp_json_validation_detail\": \"ok\",\n" +
         "  \"mcp_server_tools_list_valid\": " + (ready ? "true" : "false") + ",\n" +
         "  \"mcp_self_test_exit_code\": " + std::to_string(exit_code) + ",\n" +
         "  \"codex_runtime_visible\": \"unknown_requires_codex_restart_or_live_host_refresh\",\n" +
         "  \"diagnostic_log_path\": \"" + log_path.string() + "\"\n" + "}\n";
}

// Spelled out here instead of calling codex_plugin_marketplace_text, so a change to that text
// fails the comparison. The line break before the closing delimiter is the file's final newline.
constexpr const char* kMarketplace = R"({
  "name": "tamrel",
  "interface": {
    "displayName": "Tamrel"
  },
  "plugins": [
    {
      "name": "tamrel-codex",
      "source": {
        "source": "local",
        "path": "./plugins/tamrel-codex"
      },
      "policy": {
        "installation": "AVAILABLE",
        "authentication": "ON_INSTALL"
      },
      "category": "Developer Tools"
    }
  ]
}
)";

TEST(CodexPlugin, ReadyRunRegistersThroughCodexAndWritesTheStatusDocument) {
  PluginFixture p;
  const fs::path program = testing::tamrel_program();
  // Put there before the first install, so no placement record names it and the cleanup at the
  // start of the step must leave it alone.
  write_file(p.plugin() / "added-by-hand.txt", "x");
  // A link planted where a plugin file goes is replaced, never written through.
  write_file(p.home.home / "mine.json", "mine");
  fs::create_directories(p.plugin() / ".codex-plugin");
  fs::create_symlink(p.home.home / "mine.json", p.plugin() / ".codex-plugin" / "plugin.json");
  ConfigLogFixture f;
  install_codex_plugin(p.payload, p.install, program, f.log);
  // The link's target keeps its text, and the next check shows that the link itself is gone from
  // the plugin folder.
  EXPECT_EQ(read_file(p.home.home / "mine.json"), "mine");
  EXPECT_FALSE(fs::is_symlink(p.plugin() / ".codex-plugin" / "plugin.json"));

  EXPECT_EQ(without_timestamp(read_file(p.status())), expected_status(p, f.log.log_path, 0));
  EXPECT_EQ(read_file(p.marketplace()), kMarketplace);
  EXPECT_EQ(read_file(p.plugin() / ".mcp.json"), format_codex_plugin_mcp_json(program));
  // Not the installer's: it stays; what the installer placed is in its record.
  EXPECT_TRUE(fs::exists(p.plugin() / "added-by-hand.txt"));
  const auto record = read_placement_record(p.install);
  ASSERT_TRUE(record.has_value());
  std::vector<std::string> placed;
  for (const PlacedFile& file : record->files) placed.push_back(file.relative.generic_string());
  for (const char* name :
       {"codex/plugins/tamrel-codex/.codex-plugin/plugin.json",
        "codex/plugins/tamrel-codex/.mcp.json", "codex/.agents/plugins/marketplace.json"}) {
    // The MCP file is placed twice in one run, first from the payload and then as generated text,
    // yet the record must hold it once.
    EXPECT_EQ(std::count(placed.begin(), placed.end(), name), 1) << name;
  }
  const std::string config = read_file(p.config());
  for (const char* header : {"[mcp_servers.tamrel]", "[mcp_servers.tamrel.env]",
                             "[marketplaces.tamrel]", "[plugins.\"tamrel-codex@tamrel\"]"}) {
    EXPECT_NE(config.find(header), std::string::npos) << header;
  }
  // The "0.1.0" folder matches the version in the payload's plugin.json.
  EXPECT_TRUE(fs::exists(p.home.home / ".codex" / "plugins" / "cache" / "tamrel" / "tamrel-codex" /
                         "0.1.0" / ".codex-plugin" / "plugin.json"));
  EXPECT_EQ(f.lines().back(),
            "Codex plugin installed and registered through Codex CLI: tamrel-codex@tamrel");

  // Run again: both registrations exit 0 and the tables are not doubled.
  ConfigLogFixture again;
  install_codex_plugin(p.payload, p.install, program, again.log);
  const std::string second = read_file(p.config());
  // The first and the last position are the same when the header occurs once.
  EXPECT_EQ(second.find("[marketplaces.tamrel]"), second.rfind("[marketplaces.tamrel]"));
  // The second run placed the same files again, so the record must not have grown.
  EXPECT_EQ(read_placement_record(p.install)->files.size(), record->files.size());
}

TEST(CodexPlugin, FailedSelfTestLeavesAFatalDocumentAndFails) {
  PluginFixture p;
  const fs::path program = p.install / "bin" / "tamrel";
  // Exits with 3 whatever its arguments are. Registration goes through the fake Codex program
  // instead, so it succeeds and the run gets as far as the self-test.
  write_file(program, "#!/bin/sh\nexit 3\n");
  // The owner needs the execute bit, or the script could not be started.
  fs::permissions(program, fs::perms::owner_all);
  ConfigLogFixture f;
  EXPECT_EQ(message_of([&] { install_codex_plugin(p.payload, p.install, program, f.log); }),
            "Codex plugin registration failed: installed Tamrel MCP server self-test failed.");
  // The command in the MCP file still matches this program, so the document shows a valid file
  // beside the "fatal" status, with exit code 3.
  EXPECT_EQ(without_timestamp(read_file(p.status())), expected_status(p, f.log.log_path, 3));
}

TEST(CodexPlugin, RegistrationFailuresKeepTablesAndMarketplaceAndWriteNoStatus) {
  struct Case {
    std::string name;
    // The environment variable that makes this case fail, and its value.
    std::string variable, value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no codex", "PATH", "/usr/bin:/bin",
       "Codex plugin registration failed: working Codex CLI not found."},
      {"marketplace add fails", "FAKE_CODEX_MARKETPLACE_EXIT", "2",
       "Codex plugin registration failed: marketplace add failed."},
      {"plugin add fails", "FAKE_CODEX_PLUGIN_ADD_EXIT", "1",
       "Codex plugin registration failed: plugin add failed."},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so the files examined below come from this run and not from an
    // earlier one.
    PluginFixture p;
    // Set after the fixture's constructor and so replaces its value. In the first case this drops
    // the folder with the fake from PATH.
    p.home.set(c.variable, c.value);
    ConfigLogFixture f;
    EXPECT_EQ(message_of([&] {
                install_codex_plugin(p.payload, p.install, testing::tamrel_program(), f.log);
              }),
              c.message)
        << c.name;
    // The direct tables and the marketplace file are written before the Codex program is searched
    // for, so they remain in all three cases.
    EXPECT_NE(read_file(p.config()).find("[mcp_servers.tamrel]"), std::string::npos) << c.name;
    EXPECT_EQ(read_file(p.marketplace()), kMarketplace) << c.name;
    EXPECT_FALSE(fs::exists(p.status())) << c.name;
  }
}

TEST(CodexPlugin, PayloadChecks) {
  PluginFixture p;
  ConfigLogFixture f;
  const fs::path program = testing::tamrel_program();
  EXPECT_EQ(
      message_of([&] { install_codex_plugin(p.home.dir / "none", p.install, program, f.log); }),
      "Codex plugin install failed: plugin directory payload not found: " +
          (p.home.dir / "none").string());
  // The payload test precedes every folder the step creates, so not even the install root appears.
  EXPECT_FALSE(fs::exists(p.install));
  // The other payload file is still copied; the check for installed files then stops the step
  // before the direct tables are written, so there is no config.toml.
  fs::remove(p.payload / ".mcp.json");
  EXPECT_EQ(message_of([&] { install_codex_plugin(p.payload, p.install, program, f.log); }),
            "Codex plugin install failed: missing installed file: " +
                (p.plugin() / ".mcp.json").string());
  EXPECT_FALSE(fs::exists(p.config()));
}

TEST(CodexPlugin, RemovalTakesOutWhatTheStepAndCodexWroteAndKeepsTheUsersOwn) {
  PluginFixture p;
  // Settings of the user's own that must come through the install and the removal byte for byte.
  write_file(p.config(), "model = \"o3\"\n[mcp_servers.mine]\ncommand = \"m\"\n");
  // A neighbour of the "tamrel" cache folder, to show that removal stops at that folder and does
  // not take the whole cache.
  write_file(p.home.home / ".codex" / "plugins" / "cache" / "other" / "keep", "x");
  InstallerLayout layout;
  layout.install_root = p.install;
  layout.installed_exe = testing::tamrel_program();
  {
    // The inner block ends this log's life before the one for the removal is created.
    ConfigLogFixture f;
    install_codex_plugin(p.payload, p.install, layout.installed_exe, f.log);
  }
  ConfigLogFixture f;
  remove_codex_toml_tables(layout, f.log);
  // False says that the placement record is intact, so the files below the install root are
  // removed too.
  remove_codex_plugin_files(layout, false, f.log);
  EXPECT_EQ(read_file(p.config()), "model = \"o3\"\n[mcp_servers.mine]\ncommand = \"m\"\n");
  for (const auto& path : codex_plugin_paths(layout)) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(p.home.home / ".codex" / "plugins" / "cache" / "tamrel"));
  EXPECT_TRUE(fs::exists(p.home.home / ".codex" / "plugins" / "cache" / "other" / "keep"));
}

}  // namespace
}  // namespace tamrel
