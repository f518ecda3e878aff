#include "installer/config/config_removal.h"

#include <gtest/gtest.h>

#include "installer/config/codex_config.h"
#include "installer/config/mcp_config_entries.h"
#include "support/installer_config_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ConfigLogFixture;
using testing::FixtureHome;
using testing::message_of;
using testing::read_file;
using testing::write_file;

const fs::path kProgram = "/opt/tamrel/bin/tamrel";

TEST(ConfigRemoval, EditorAndCursorEntriesGoAndTheUsersOwnStay) {
  FixtureHome home;
  ConfigLogFixture f;
  install_cursor_mcp(kProgram, f.log);
  install_claude_mcp(kProgram, f.log);
  install_vscode_native_mcp(kProgram, f.log);
  install_vscode_copilot_mcp(kProgram, f.log);
  install_antigravity_mcp(kProgram, f.log);
  const fs::path claude = home.home / ".claude.json";
  const std::string claude_before = read_file(claude);
  write_file(claude, "{\"numStartups\": 3, " + claude_before.substr(1));
  const fs::path vscode = home.home / ".config" / "Code" / "User" / "mcp.json";
  write_file(vscode,
             "{\"servers\": {\"tamrel-vscode-copilot\": {}, \"mine\": {\"command\": \"m\"}}}");
  const fs::path legacy = home.home / ".gemini" / "antigravity" / "mcp_config.json";
  write_file(legacy, "{\"mcpServers\": {\"quarn\": {}, \"Tamrel\": {}}}");

  remove_cursor_mcp_entries(f.log);
  remove_editor_mcp_entries(f.log);
  EXPECT_FALSE(fs::exists(home.home / ".cursor" / "mcp.json"));
  EXPECT_FALSE(fs::exists(home.home / ".claude" / "settings.json"));
  EXPECT_FALSE(fs::exists(home.home / ".gemini" / "config" / "mcp_config.json"));
  EXPECT_EQ(read_file(claude), "{\n  \"numStartups\": 3\n}\n");
  EXPECT_EQ(read_file(vscode), "{\n  \"servers\": {\n    \"mine\": {\"command\": \"m\"}\n  }\n}\n");
  EXPECT_EQ(read_file(legacy), "{\n  \"mcpServers\": {\n    \"Tamrel\": {}\n  }\n}\n");
}

TEST(ConfigRemoval, CodexTablesGoAndTheFileEndsWithOneLineFeed) {
  FixtureHome home;
  ConfigLogFixture f;
  const fs::path file = home.home / ".codex" / "config.toml";
  write_file(file,
             "model = \"o3\"\n\n[marketplaces.tamrel]\nsource_type = \"local\"\n"
             "[plugins.\"tamrel-codex@tamrel\"]\nenabled = true\n[profiles.a]\nx = 1\n");
  install_codex_direct_mcp(kProgram, f.log);
  remove_codex_toml_tables(f.log);
  EXPECT_EQ(read_file(file), "model = \"o3\"\n\n[profiles.a]\nx = 1\n");
  EXPECT_EQ(f.lines().back(), "Removed Tamrel Codex TOML tables from: " + file.string());

  ConfigLogFixture again;
  remove_codex_toml_tables(again.log);
  EXPECT_TRUE(again.lines().empty());

  write_file(file, "[mcp_servers.tamrel]\ncommand = \"x\"\n\n\n");
  ConfigLogFixture only_owned;
  remove_codex_toml_tables(only_owned.log);
  EXPECT_EQ(read_file(file), "");
}

TEST(ConfigRemoval, CodexCheckRaisesForAHeaderLeftInACommentOrString) {
  FixtureHome home;
  ConfigLogFixture f;
  const fs::path file = home.home / ".codex" / "config.toml";
  write_file(file, "# was [mcp_servers.tamrel]\n[mcp_servers.tamrel]\ncommand = \"x\"\n");
  EXPECT_EQ(
      message_of([&] { remove_codex_toml_tables(f.log); }),
      "Codex cleanup left an owned TOML table in " + file.string() + ": [mcp_servers.tamrel]");
  EXPECT_EQ(read_file(file), "# was [mcp_servers.tamrel]\n");
}

TEST(ConfigRemoval, CodexPluginPathsFollowCodexHome) {
  FixtureHome home;
  testing::TempDir codex_home;
  home.set("CODEX_HOME", codex_home.path().string());
  InstallerLayout layout;
  layout.install_root = home.dir / "install";
  const std::vector<fs::path> paths = codex_plugin_paths(layout);
  ASSERT_EQ(paths.size(), 7u);
  for (const auto& path : paths) write_file(path / "file", "x");
  write_file(codex_home / "plugins" / "cache" / "other" / "keep", "x");
  ConfigLogFixture f;
  remove_codex_plugin_files(layout, f.log);
  for (const auto& path : paths) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(paths[6], codex_home / "plugins" / "cache" / "tamrel-quarn");
  EXPECT_TRUE(fs::exists(codex_home / "plugins" / "cache" / "other" / "keep"));
  EXPECT_EQ(f.lines().size(), 7u);
}

}  // namespace
}  // namespace tamrel
