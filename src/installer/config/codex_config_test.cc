/*
 * Runs the direct install against a config.toml in a fixture home and compares the whole file, or
 * the exact message, with what is expected. Each case makes its own home and log, so no file
 * carries over from one to the next. Refusal cases also read the file back to show that it was
 * left alone. The last tests call the text helpers directly, without any file.
 */
#include "installer/config/codex_config.h"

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

// The same path is spelled out in kOwnedBlock and in the config texts below; changing it here
// alone would turn those servers into the user's own.
const fs::path kProgram = "/opt/tamrel/bin/tamrel";

// The exact bytes an install writes, with the blank line that ends the block. A change to the
// generated tables has to be made here too.
constexpr const char* kOwnedBlock =
    "[mcp_servers.tamrel]\n"
    "command = \"/opt/tamrel/bin/tamrel\"\n"
    "args = [\"mcp-server\", \"--host\", \"codex\", \"--provider\", \"codex\"]\n"
    "startup_timeout_sec = 30\n"
    "env_vars = [\"LOCALAPPDATA\", \"XDG_STATE_HOME\", \"USERPROFILE\", \"APPDATA\", "
    "\"XDG_CONFIG_HOME\", \"XDG_DATA_HOME\", \"CODEX_HOME\"]\n"
    "\n"
    "[mcp_servers.tamrel.env]\n"
    "TAMREL_MCP_HOST = \"codex\"\n"
    "TAMREL_MCP_PROVIDER = \"codex\"\n"
    "\n";

TEST(CodexConfig, PathFollowsCodexHomeThenTheProfile) {
  FixtureHome home;
  EXPECT_EQ(codex_config_toml_path(), home.home / ".codex" / "config.toml");
  // The blanks around the value are there to show that they are trimmed from the path.
  home.set("CODEX_HOME", " /srv/codex ");
  EXPECT_EQ(codex_config_toml_path(), fs::path("/srv/codex") / "config.toml");
  // With all three variables gone there is no folder to derive, so the path is empty and the
  // install throws instead of writing somewhere else.
  home.unset("CODEX_HOME");
  home.unset("USERPROFILE");
  home.unset("HOME");
  EXPECT_EQ(codex_config_toml_path(), fs::path());
  ConfigLogFixture f;
  EXPECT_EQ(message_of([&] { install_codex_direct_mcp(kProgram, f.log); }),
            "Codex direct MCP registration failed: could not resolve user .codex config path.");
}

// Expects bare line feeds, each of which gets a carriage return before it.
std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(CodexConfig, WritesTheOwnedBlockAfterTheUsersTextAndASecondRunGivesTheSameFile) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  // In the first case with text, three line feeds become four before the block. In the case with
  // an earlier install, both server tables run the program, so both go with the ".env" table; the
  // cut reaches the end of the file and takes one line end, which the install then puts back.
  const std::vector<Case> cases = {
      {"no file", "(none)", kOwnedBlock},
      // One line end of the installer's own goes before its tables, and with them at cleanup.
      {"line feeds only", "\n\n\n", std::string("\n\n\n\n") + kOwnedBlock},
      {"no final line end", "model = \"o3\"", std::string("model = \"o3\"\n") + kOwnedBlock},
      {"other tables", "model = \"o3\"\n[profiles.x]\nkey = 1\n",
       std::string("model = \"o3\"\n[profiles.x]\nkey = 1\n\n") + kOwnedBlock},
      {"an earlier install's tables among others, blank lines and the line end before the last "
       "go with them",
       "a = 1\n[mcp_servers.tamrel]\ncommand = \"/opt/tamrel/bin/tamrel\"\nargs = "
       "[\"mcp-server\", \"--old\"]\n# note\n\n[mcp_servers.tamrel.env]\nX = "
       "\"1\"\n[mcp_servers.other]\ncommand = \"o\"\n[ mcp_servers . \"tamrel\" ] # again\n"
       "command = '/opt/tamrel/bin/tamrel'\nargs = [\n  \"mcp-server\",\n]\n\n\n",
       std::string("a = 1\n[mcp_servers.other]\ncommand = \"o\"\n") + kOwnedBlock},
      {"CRLF kept, the owned block in the file's line ends", "a = 1\r\n[t]\r\nb = 2\r\n",
       "a = 1\r\n[t]\r\nb = 2\r\n\r\n" + crlf(kOwnedBlock)},
  };
  for (const auto& c : cases) {
    FixtureHome home;
    ConfigLogFixture f;
    const fs::path file = home.home / ".codex" / "config.toml";
    if (c.before != "(none)") write_file(file, c.before);
    install_codex_direct_mcp(kProgram, f.log);
    EXPECT_EQ(read_file(file), c.after) << c.name;
    // The second run cuts the block and its separator and writes both again. If the separator were
    // left behind, the file would grow by a line end with every install.
    install_codex_direct_mcp(kProgram, f.log);
    EXPECT_EQ(read_file(file), c.after) << c.name;
    EXPECT_EQ(
        f.lines().back(),
        "Installed direct Codex MCP server config '[mcp_servers.tamrel]' in: " + file.string());
  }
}

TEST(CodexConfig, RefusesAUsersOwnTamrelServerOutsideTheOwnedTables) {
  // In the last text the installer's own server table is cut first, and the key left in
  // [mcp_servers] is what causes the refusal. The keys are therefore checked on the text after
  // removal.
  const std::vector<std::string> refused = {
      "mcp_servers.tamrel.command = \"mine\"\n",
      "mcp_servers.tamrel = { command = \"mine\" }\n",
      "mcp_servers . \"tamrel\" . args = []\n",
      "[mcp_servers]\ntamrel = { command = \"mine\" }\n",
      "[mcp_servers]\ntamrel.command = \"mine\"\n",
      "[mcp_servers.tamrel]\ncommand = \"/opt/tamrel/bin/tamrel\"\nargs = [\"mcp-server\"]\n"
      "[mcp_servers]\n\"tamrel\" = {}\n",
  };
  for (const auto& text : refused) {
    FixtureHome home;
    ConfigLogFixture f;
    const fs::path file = home.home / ".codex" / "config.toml";
    write_file(file, text);
    EXPECT_EQ(message_of([&] { install_codex_direct_mcp(kProgram, f.log); }),
              "Codex direct MCP registration failed: config.toml already defines "
              "mcp_servers.tamrel outside its own tables: " +
                  file.string())
        << text;
    EXPECT_EQ(read_file(file), text);
  }
  // Tables of the user's own under the installer's names: refused, and named so.
  for (const std::string text :
       {"[mcp_servers.tamrel]\ncommand = \"node\"\nargs = [\"mcp-server\"]\n",
        "[mcp_servers.tamrel.env]\nX = \"1\"\n"}) {
    FixtureHome home;
    ConfigLogFixture f;
    const fs::path file = home.home / ".codex" / "config.toml";
    write_file(file, text);
    // The first text has the right argument but another command. The second has a ".env" table
    // with no server table to claim it. Neither is removed, so the check of table names finds
    // both.
    EXPECT_EQ(message_of([&] { install_codex_direct_mcp(kProgram, f.log); }),
              "Codex direct MCP registration failed: config.toml already holds its own "
              "mcp_servers.tamrel table, which does not run /opt/tamrel/bin/tamrel: " +
                  file.string())
        << text;
    EXPECT_EQ(read_file(file), text);
  }
  // A mcp_servers that no table can be added below: named with its form.
  const struct {
    std::string text;
    std::string form;
  } closed[] = {
      {"mcp_servers = { other = { command = \"x\" } }\n", "mcp_servers as an inline table"},
      {"mcp_servers = {}\n", "mcp_servers as an inline table"},
      {"mcp_servers = \"none\"\n", "mcp_servers as a value that is not a table"},
      {"[[mcp_servers]]\nname = \"x\"\n", "an array of tables [[mcp_servers]]"},
  };
  // None of these defines the server, so the two earlier checks let them through and the form of
  // mcp_servers itself is what refuses them.
  for (const auto& c : closed) {
    FixtureHome home;
    ConfigLogFixture f;
    const fs::path file = home.home / ".codex" / "config.toml";
    write_file(file, c.text);
    EXPECT_EQ(message_of([&] { install_codex_direct_mcp(kProgram, f.log); }),
              "Codex direct MCP registration failed: config.toml holds " + c.form +
                  ", to which no [mcp_servers.tamrel] table can be added: " + file.string())
        << c.text;
    EXPECT_EQ(read_file(file), c.text);
  }
  // Near misses: other servers, other tables' own "tamrel" keys, and comments stay allowed.
  for (const std::string text :
       {"mcp_servers.tamrel2.command = \"x\"\n", "[profiles]\ntamrel = 1\n",
        "# mcp_servers.tamrel = {}\n", "[mcp_servers]\ntamrelx = {}\n"}) {
    FixtureHome home;
    ConfigLogFixture f;
    // Names are compared part by part, so tamrel2 and tamrelx differ from tamrel, and a key in
    // [profiles] has a path of its own.
    write_file(home.home / ".codex" / "config.toml", text);
    EXPECT_NO_THROW(install_codex_direct_mcp(kProgram, f.log)) << text;
  }
}

TEST(CodexConfig, RemoveTomlTableStopsAtTheNextHeaderOfAnyKindOrItsComments) {
  // Both [a] tables go, the last one without a final line end, while the array of tables between
  // them ends the first and stays.
  EXPECT_EQ(remove_toml_table("[a]\nx=1\n[[b]]\ny=2\n[a]\nz=3", "a"), "[[b]]\ny=2\n");
  // The name must match in full; a table below it is not taken.
  EXPECT_EQ(remove_toml_table("[a.b]\nx=1\n", "a"), "[a.b]\nx=1\n");
  EXPECT_EQ(remove_toml_table("  [a]  \nx=1\n[c]\n", "a"), "[c]\n");
  EXPECT_EQ(remove_toml_table("", "a"), "");
  // The comments directly above the next header are that table's; the rest are the removed one's.
  EXPECT_EQ(remove_toml_table("[a]\nx=1\n# a's\n\n# about c\n# more\n[c]\n", "a"),
            "# about c\n# more\n[c]\n");
  // The line that starts with "#" is inside a multi-line string, so it is neither a comment nor
  // the end of the table.
  EXPECT_EQ(remove_toml_table("[a]\nx = \"\"\"\n# in a string\n\"\"\"\n[c]\n", "a"), "[c]\n");
}

TEST(CodexConfig, QuoteTomlString) {
  // Each backslash is doubled, as a basic TOML string would otherwise read it as the start of an
  // escape.
  EXPECT_EQ(quote_toml_string("C:\\Users\\me\\tamrel.exe"), "\"C:\\\\Users\\\\me\\\\tamrel.exe\"");
  // Tab, line feed, carriage return and quote get their short escapes, while the control
  // characters 0x0C and 0x08 each become a blank. The literal is split because the "f" would
  // otherwise be read as a further hex digit of \x0C.
  EXPECT_EQ(quote_toml_string("a\tb\nc\rd\"e\x0C"
                              "f\x08g"),
            "\"a\\tb\\nc\\rd\\\"e f g\"");
}

}  // namespace
}  // namespace tamrel
