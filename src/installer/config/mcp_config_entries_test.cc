#include "installer/config/mcp_config_entries.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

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

constexpr const char* kFreshCursorFile = R"({
  "mcpServers": {
    "tamrel": {
      "command": "/opt/tamrel/bin/tamrel",
      "args": [
        "mcp-server",
        "--host",
        "cursor",
        "--provider",
        "cursor"
      ],
      "env": {
        "TAMREL_MCP_HOST": "cursor",
        "TAMREL_MCP_PROVIDER": "cursor"
      }
    }
  }
}
)";

std::string entry(const std::string& host, const std::string& provider) {
  return format_mcp_server_entry(kProgram, host, provider);
}

TEST(McpConfigEntries, FreshHomeGetsTheWholeFileAndASecondRunTheSameBytes) {
  FixtureHome home;
  ConfigLogFixture f;
  install_cursor_mcp(kProgram, f.log);
  const fs::path file = home.home / ".cursor" / "mcp.json";
  EXPECT_EQ(read_file(file), kFreshCursorFile);
  install_cursor_mcp(kProgram, f.log);
  EXPECT_EQ(read_file(file), kFreshCursorFile);
  EXPECT_EQ(f.lines().back(), "Installed MCP config entry 'tamrel' in: " + file.string());
}

TEST(McpConfigEntries, EmptyOrBlankFileIsTreatedAsMissing) {
  for (const std::string text : {"", "  \n\t\r\n"}) {
    FixtureHome home;
    ConfigLogFixture f;
    const fs::path file = home.home / ".cursor" / "mcp.json";
    write_file(file, text);
    install_cursor_mcp(kProgram, f.log);
    EXPECT_EQ(read_file(file), kFreshCursorFile) << "text: " << text;
  }
}

TEST(McpConfigEntries, OtherMembersAndServersKeepTheirRawTextAndTheOwnedEntryGoesLast) {
  FixtureHome home;
  ConfigLogFixture f;
  const fs::path file = home.home / ".cursor" / "mcp.json";
  write_file(file,
             "{\"editor.fontSize\":13,\n"
             "  \"mcpServers\": {\"tamrel\": {\"command\": \"old\"},\n"
             "     \"mine\":   {\"command\":\"x\", \"args\":[1,2]}},\n"
             "  \"inputs\": [ {\"id\": \"key\"} ]}\n");
  install_cursor_mcp(kProgram, f.log);
  const std::string expected =
      "{\n"
      "  \"editor.fontSize\": 13,\n"
      "  \"mcpServers\": {\n"
      "    \"mine\": {\"command\":\"x\", \"args\":[1,2]},\n"
      "    \"tamrel\": " +
      entry("cursor", "cursor") +
      "\n"
      "  },\n"
      "  \"inputs\": [ {\"id\": \"key\"} ]\n"
      "}\n";
  EXPECT_EQ(read_file(file), expected);
  install_cursor_mcp(kProgram, f.log);
  EXPECT_EQ(read_file(file), expected);
}

TEST(McpConfigEntries, BadFilesStopTheStepAndStayByteForByte) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{\"mcpServers\": [1, 2]}\n", "JSON root is not an object"},
      {"{\"mcpServers\": null}", "JSON root is not an object"},
      {"[]", "JSON root is not an object"},
      {"// settings\n{\"mcpServers\": {}}", "JSON root is not an object"},
      {"{\"a\": 1, \"mcpServers\": {\"x\": {}}, \"mcpServers\": \"text\"}",
       "JSON root is not an object"},
  };
  for (const auto& c : cases) {
    FixtureHome home;
    ConfigLogFixture f;
    const fs::path file = home.home / ".cursor" / "mcp.json";
    write_file(file, c.text);
    EXPECT_EQ(message_of([&] { install_cursor_mcp(kProgram, f.log); }), c.message) << c.text;
    EXPECT_EQ(read_file(file), c.text);
  }
}

TEST(McpConfigEntries, VsCodeEntriesStandSideBySideAndOnlyTheCopilotStepRemovesTamrel) {
  FixtureHome home;
  ConfigLogFixture f;
  const fs::path file = home.home / ".config" / "Code" / "User" / "mcp.json";
  EXPECT_EQ(vscode_user_mcp_config_path(), file);
  write_file(file, "{\"servers\": {\"tamrel\": {\"command\": \"old\"}}}");
  install_vscode_native_mcp(kProgram, f.log);
  EXPECT_NE(read_file(file).find("\"tamrel\": {\"command\": \"old\"}"), std::string::npos);
  install_vscode_copilot_mcp(kProgram, f.log);
  EXPECT_EQ(
      read_file(file),
      "{\n  \"servers\": {\n    \"tamrel-vscode-native\": " + entry("vscode", "vscode_native") +
          ",\n    \"tamrel-vscode-copilot\": " + entry("vscode-copilot", "vscode_copilot_backed") +
          "\n  }\n}\n");

  testing::TempDir roaming;
  home.set("APPDATA", roaming.path().string());
  EXPECT_EQ(vscode_user_mcp_config_path(), roaming / "Code" / "User" / "mcp.json");
}

TEST(McpConfigEntries, ClaudeFilesBothGetTheEntryLoseLegacyNamesAndKeepTheirMode) {
  FixtureHome home;
  ConfigLogFixture f;
  const fs::path user_file = home.home / ".claude.json";
  const fs::path settings = home.home / ".claude" / "settings.json";
  write_file(user_file, "{\"numStartups\": 4, \"mcpServers\": {\"quarn\": {}, \"own\": {}}}");
  chmod(user_file.c_str(), 0600);
  write_file(settings, "{\"mcpServers\": {\"tamrel-quarn\": {}}}");
  install_claude_mcp(kProgram, f.log);
  const std::string owned = "    \"tamrel\": " + entry("claude-code-cli", "claude_code_cli");
  EXPECT_EQ(
      read_file(user_file),
      "{\n  \"numStartups\": 4,\n  \"mcpServers\": {\n    \"own\": {},\n" + owned + "\n  }\n}\n");
  EXPECT_EQ(read_file(settings), "{\n  \"mcpServers\": {\n" + owned + "\n  }\n}\n");
  struct stat info {};
  ASSERT_EQ(stat(user_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(McpConfigEntries, ClaudeStopsAtABadFirstFileBeforeTheSecond) {
  FixtureHome home;
  ConfigLogFixture f;
  write_file(home.home / ".claude.json", "{\"mcpServers\": []}");
  EXPECT_EQ(message_of([&] { install_claude_mcp(kProgram, f.log); }), "JSON root is not an object");
  EXPECT_FALSE(fs::exists(home.home / ".claude" / "settings.json"));
}

TEST(McpConfigEntries, AntigravityWritesTheConfigFolderAndCleansTheOlderFiles) {
  FixtureHome home;
  ConfigLogFixture f;
  const fs::path gemini = home.home / ".gemini";
  write_file(gemini / "config" / "mcp_config.json",
             "{\"mcpServers\": {\"tamrel-antigravity\": {}, \"own\": {}}}");
  write_file(gemini / "antigravity" / "mcp_config.json",
             "{\"mcpServers\": {\"tamrel\": {}, \"tamrel-antigravity-cli\": {}}}");
  write_file(gemini / "antigravity-cli" / "mcp_config.json",
             "{\"theme\": \"dark\", \"mcpServers\": {\"tamrel-antigravity\": {}, \"own\": 1}}");
  install_antigravity_mcp(kProgram, f.log);
  EXPECT_EQ(read_file(gemini / "config" / "mcp_config.json"),
            "{\n  \"mcpServers\": {\n    \"own\": {},\n    \"tamrel\": " +
                entry("antigravity", "antigravity") + "\n  }\n}\n");
  EXPECT_FALSE(fs::exists(gemini / "antigravity" / "mcp_config.json"));
  EXPECT_EQ(read_file(gemini / "antigravity-cli" / "mcp_config.json"),
            "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"own\": 1\n  }\n}\n");
}

TEST(McpConfigEntries, RemovalTakesOwnedEntriesEmptiedRootsAndFilesOnly) {
  FixtureHome home;
  const fs::path file = home.home / "mcp.json";
  const auto names = owned_mcp_server_names();
  ASSERT_EQ(names, (std::vector<std::string>{"tamrel", "tamrel-quarn", "tamrel-vscode-native",
                                             "tamrel-vscode-copilot", "quarn"}));
  struct Case {
    std::string name;
    std::string text;
    std::string after;  // "(deleted)" when the file goes
    std::vector<std::string> lines;
  };
  const std::string at = file.string();
  const std::vector<Case> cases = {
      {"owned and user's own",
       "{\"mcpServers\": {\"tamrel\": {}, \"Tamrel\": {\"a\": 1}}, \"x\": 2}",
       "{\n  \"mcpServers\": {\n    \"Tamrel\": {\"a\": 1}\n  },\n  \"x\": 2\n}\n",
       {"Removed MCP config entry 'tamrel' from: " + at}},
      {"only the owned entry",
       "{\"mcpServers\": {\"tamrel\": {}}}",
       "(deleted)",
       {"Removed MCP config entry 'tamrel' from: " + at,
        "Removed empty MCP config root 'mcpServers' from: " + at,
        "Removed empty MCP config file: " + at}},
      {"empty root, nothing owned",
       "{\"mcpServers\": {}}",
       "(deleted)",
       {"Removed empty MCP config root 'mcpServers' from: " + at,
        "Removed empty MCP config file: " + at}},
      {"no root", "{\"a\":1,  \"b\": 2}", "{\"a\":1,  \"b\": 2}", {}},
      {"root is an array",
       "{\"mcpServers\": [\"tamrel\"]}",
       "{\"mcpServers\": [\"tamrel\"]}",
       {"cleanup warning: could not edit MCP config " + at + ": JSON root is not an object"}},
      {"blank", " \n", " \n", {}},
  };
  for (const auto& c : cases) {
    ConfigLogFixture f;
    write_file(file, c.text);
    remove_mcp_config_entries(file, "mcpServers", names, f.log);
    EXPECT_EQ(fs::exists(file) ? read_file(file) : "(deleted)", c.after) << c.name;
    EXPECT_EQ(f.lines(), c.lines) << c.name;
  }
  ConfigLogFixture f;
  remove_mcp_config_entries(home.home / "absent.json", "mcpServers", names, f.log);
  remove_mcp_config_entries({}, "mcpServers", names, f.log);
  EXPECT_TRUE(f.lines().empty());
}

TEST(McpConfigEntries, WrapperStepRetiresTheScriptAndWritesTheMarker) {
  testing::TempDir root;
  {
    ConfigLogFixture f;
    const fs::path marker = install_mcp_wrapper(root.path(), f.log);
    EXPECT_EQ(marker, root / "mcp" / "native-mcp.txt");
    EXPECT_EQ(read_file(marker), "Tamrel MCP is provided by tamrel mcp-server.\n");
    EXPECT_EQ(f.lines(), std::vector<std::string>{
                             "Verified native MCP server mode is provided by tamrel mcp-server."});
  }
  write_file(root / "mcp" / "server.mjs", "old");
  ConfigLogFixture f;
  install_mcp_wrapper(root.path(), f.log);
  EXPECT_FALSE(fs::exists(root / "mcp" / "server.mjs"));
  EXPECT_EQ(f.lines().front(), "REMOVED " + (root / "mcp" / "server.mjs").string());
}

}  // namespace
}  // namespace tamrel
