/*
 * Feeds the verifier a table of JSON texts, each paired with the exact detail it must leave
 * behind, and tests the path comparison separately. Some texts come from the installer's own
 * formatters and others are built by hand around one changed part, so a failing case points at a
 * single rule.
 */
#include "installer/config/codex_mcp_verification.h"

#include <gtest/gtest.h>

#include "installer/config/codex_plugin_files.h"
#include "installer/config/mcp_config_entries.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// The entry is pasted in as it is, so it must already be valid JSON text.
std::string file_with_entry(const std::string& entry) {
  return "{\"mcpServers\": {\"tamrel\": " + entry + "}}";
}

TEST(CodexMcpVerification, TableOfCases) {
  testing::TempDir dir;
  const fs::path program = dir / "bin" / "tamrel";
  const std::string p = program.string();
  // Ends right after "command=", so each case appends the command it used and the expected path.
  // Without a command nothing stands between "command=" and " expected=".
  const std::string mismatch =
      "mcpServers.tamrel.command does not match the installed tamrel; command=";
  const std::string args_message = "mcpServers.tamrel.args missing required Codex MCP sequence";
  const std::string env_message = "mcpServers.tamrel.env does not identify Codex provider";
  const std::string good_args = R"(["mcp-server","--host","codex","--provider","codex"])";
  struct Case {
    std::string name;
    std::string text;
    // Also decides the expected return value: "ok" stands for true and any other text for false.
    std::string detail;
  };
  // The first two cases use what the formatters produce, so a change there that the verifier would
  // refuse fails here.
  const std::vector<Case> cases = {
      {"as written",
       "{\n  \"mcpServers\": {\n    \"tamrel\": " +
           format_mcp_server_entry(program, "codex", "codex") + "\n  }\n}\n",
       "ok"},
      {"the plugin's own file", format_codex_plugin_mcp_json(program), "ok"},
      {"with env_vars",
       file_with_entry("{\"command\":\"" + p + "\",\"args\":" + good_args +
                       ",\"env\":{\"TAMREL_MCP_HOST\":\"codex\",\"TAMREL_MCP_PROVIDER\":\"codex\"},"
                       "\"env_vars\":[\"XDG_STATE_HOME\",\"CODEX_HOME\"]}"),
       "ok"},
      {"no mcpServers", "{\"servers\": {}}", "missing mcpServers object"},
      {"other case name", "{\"mcpServers\": {\"Tamrel\": {}}}", "missing mcpServers.tamrel entry"},
      {"command in other case and through ..",
       file_with_entry("{\"command\":\"" + (dir / "BIN" / ".." / "bin" / "TAMREL").string() +
                       "\",\"args\":" + good_args + "}"),
       "ok"},
      {"no command", file_with_entry("{\"args\":" + good_args + "}"), mismatch + " expected=" + p},
      {"other program",
       file_with_entry("{\"command\":\"/usr/bin/other\",\"args\":" + good_args + "}"),
       mismatch + "/usr/bin/other expected=" + p},
      {"extra arguments after",
       file_with_entry(
           "{\"command\":\"" + p +
           R"(","args":["x","mcp-server","--host","codex","--provider","codex","--provider-session-id","s"]})"),
       "ok"},
      {"pairs swapped",
       file_with_entry("{\"command\":\"" + p +
                       R"(","args":["mcp-server","--provider","codex","--host","codex"]})"),
       args_message},
      {"short", file_with_entry("{\"command\":\"" + p + R"(","args":["mcp-server"]})"),
       args_message},
      {"empty env",
       file_with_entry("{\"command\":\"" + p + "\",\"args\":" + good_args + ",\"env\":{}}"),
       env_message},
      {"host in capitals",
       file_with_entry("{\"command\":\"" + p + "\",\"args\":" + good_args +
                       R"(,"env":{"TAMREL_MCP_HOST":"Codex","TAMREL_MCP_PROVIDER":"codex"}})"),
       env_message},
      {"only the first mcpServers counts",
       "{\"mcpServers\": {}, \"mcpServers\": {\"tamrel\": {\"command\": \"" + p + "\"}}}",
       "missing mcpServers.tamrel entry"},
  };
  for (const auto& c : cases) {
    // A starting value that no case expects, so a run that left the detail unwritten would fail
    // the comparison below.
    std::string detail = "unset";
    EXPECT_EQ(verify_codex_mcp_json(c.text, program, &detail), c.detail == "ok") << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
  }
  // The array text is not empty, so it gets past the missing-object check and the parse of the
  // next level throws. Detail is left out here, which also covers the null default.
  EXPECT_EQ(testing::message_of([&] { verify_codex_mcp_json("{\"mcpServers\": [1]}", program); }),
            "JSON root is not an object");
}

TEST(CodexMcpVerification, PathTextMatches) {
  EXPECT_FALSE(path_text_matches("  ", "/a"));
  EXPECT_FALSE(path_text_matches("/a", ""));
  // The "." drops out, "y/.." cancels and "A" folds to "a", which leaves "/x/a" on both sides.
  EXPECT_TRUE(path_text_matches("/x/./y/../A", "/x/a"));
  EXPECT_FALSE(path_text_matches("/x/a2", "/x/a"));
}

}  // namespace
}  // namespace tamrel
