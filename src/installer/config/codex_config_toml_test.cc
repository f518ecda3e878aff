// Codex's config.toml through install and cleanup, every result read by an outside TOML reader:
// a file Codex cannot read is a Codex that does not start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "installer/config/codex_config.h"
#include "installer/config/codex_plugin_files.h"
#include "installer/config/config_removal.h"
#include "providers/codex_cursor/codex_tamrel_server.h"
#include "support/installer_config_fixtures.h"
#include "support/toml_check.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ConfigLogFixture;
using testing::FixtureHome;
using testing::message_of;
using testing::read_file;
using testing::read_toml;
using testing::write_file;

// The install root lies beside the fixture's home folder, so the program's path is a different one
// for each fixture folder. The file member can be built from home because the base class is
// initialised first.
struct InstallHome : FixtureHome {
  InstallerLayout layout;
  fs::path file = home / ".codex" / "config.toml";
  InstallHome() {
    layout.install_root = dir.path() / "install";
    layout.install_bin_dir = layout.install_root / "bin";
    layout.installed_exe = layout.install_bin_dir / "tamrel";
  }
  const fs::path& program() const { return layout.installed_exe; }
};

// The reader's JSON of the text; a failed expectation when it does not read.
nlohmann::json expect_reads(const std::string& text) {
  // No value means that no reader could be run, which the tests rule out by skipping first. A text
  // that the reader rejects is a failed expectation and gives a null document.
  const std::optional<testing::TomlReading> reading = read_toml(text);
  if (!reading) return nlohmann::json();
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that returns
  // nothing.
  EXPECT_TRUE(reading->read) << reading->error << "\n" << text;
  return reading->read ? nlohmann::json::parse(reading->json) : nlohmann::json();
}

// Each user file: the installer's tables come and go and the file comes back byte for byte,
// or the install refuses it and leaves it as it was. The providers' check reads each the same.
TEST(CodexConfigToml, EveryFormRoundTripsOrIsRefusedUnchanged) {
  // Reading an empty text is the probe for whether the reader is there at all.
  if (!read_toml("")) GTEST_SKIP() << "python3 with tomllib is not installed";
  struct Case {
    const char* name;
    std::string text;
    // Separate from declares: "mcp_servers = {}" declares no server, yet no table can be added
    // below it, so it is refused with declares false.
    bool refused = false;
    bool declares = false;  // whether the file declares the server before the install
  };
  const Case cases[] = {
      {"other tables", "model = \"o3\"\n[profiles.x]\nkey = 1\n"},
      {"CRLF", "model = \"o3\"\r\n[profiles.x]\r\nkey = 1\r\n"},
      {"no final line end", "model = \"o3\""},
      {"CRLF without a final line end", "model = \"o3\"\r\n[profiles.x]\r\nkey = 1"},
      {"a comment last, without its line end", "model = \"o3\"\n# the end"},
      {"blank lines at the end", "model = \"o3\"\n\n\n"},
      {"empty", ""},
      {"a multi-line string holding a header line",
       "notes = \"\"\"\n[mcp_servers.tamrel]\ncommand = \"x\"\n\"\"\"\nlit = '''\n"
       "[mcp_servers.tamrel.env]\n'''\n[profiles.x]\nkey = 1\n"},
      {"a header in a comment", "# [mcp_servers.tamrel]\nmodel = \"o3\"\n"},
      {"a header with a comment after it, then a multi-line array",
       "[profiles.x] # work\nargs = [\n  \"a\",\n  [\"b\"],\n]\n"},
      {"the [mcp_servers] table with another server",
       "[mcp_servers]\nother = { command = \"x\" }\n\n[mcp_servers.more]\ncommand = \"y\"\n"},
      {"dotted keys of another server",
       "mcp_servers.other.command = \"x\"\nmcp_servers.other.args = [\"a\"]\n"},
      {"an inline table of another server under a dotted key",
       "mcp_servers.other = { command = \"x\" }\n"},
      {"arrays of tables elsewhere", "[[profiles]]\nname = \"a\"\n[[profiles]]\nname = \"b\"\n"},
      {"a comment directly above a table", "a = 1\n\n# the work profile\n[profiles.x]\nk = 1\n"},
      {"the user's own server tables",
       "[mcp_servers.tamrel]\ncommand = \"/home/me/dev/tamrel\"\nargs = [\"mcp-server\"]\n\n"
       "[mcp_servers.tamrel.env]\nX = \"1\"\n",
       true, true},
      {"the user's own table with a comment after its header",
       "[mcp_servers.tamrel] # mine\ncommand = \"node\"\n", true, true},
      {"the user's server as an inline table in [mcp_servers]",
       "[mcp_servers]\ntamrel = { command = \"node\" }\n", true, true},
      {"an inline mcp_servers table", "mcp_servers = { other = { command = \"x\" } }\n", true},
      {"an empty inline mcp_servers table", "model = \"o3\"\nmcp_servers = {}\n", true},
      {"an inline mcp_servers table holding the server",
       "mcp_servers = { tamrel = { command = \"node\" } }\n", true, true},
      {"an inline mcp_servers table over lines",
       "mcp_servers = {\n  other = { command = \"x\" },\n}\n[profiles.x]\nk = 1\n", true},
      {"mcp_servers as an array of tables", "[[mcp_servers]]\nname = \"x\"\n", true},
      {"mcp_servers as a string", "mcp_servers = \"none\"\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHome home;
    write_file(home.file, c.text);
    // Asked of the text before the install, so the answer concerns the user's own content alone.
    EXPECT_EQ(codex_config_declares_tamrel_server(c.text), c.declares);
    ConfigLogFixture f;
    const std::string message =
        message_of([&] { install_codex_direct_mcp(home.program(), f.log); });
    if (c.refused) {
      // Only the shared start is compared, because the rest differs with the reason: a table of
      // the user's own, keys outside the tables, or a closed form of mcp_servers.
      EXPECT_NE(message.find("Codex direct MCP registration failed: config.toml "),
                std::string::npos)
          << message;
      EXPECT_NE(message.find(home.file.string()), std::string::npos) << message;
      EXPECT_EQ(read_file(home.file), c.text);
    } else {
      EXPECT_EQ(message, "(nothing raised)");
      const std::string installed = read_file(home.file);
      const nlohmann::json document = expect_reads(installed);
      // Looked up in the outside reader's result, so a block that landed inside a string or under
      // another table would not be found here.
      EXPECT_EQ(document["mcp_servers"]["tamrel"]["command"], home.program().string());
      EXPECT_TRUE(codex_config_declares_tamrel_server(installed));
    }
    // Cleanup runs for refused files too and must find nothing to take there, since their servers
    // do not run the installed program. For the others it undoes the install: a file ending in
    // "o3" without a line end gains one before the block and loses it again with the block.
    remove_codex_toml_tables(home.layout, f.log);
    EXPECT_EQ(read_file(home.file), c.text);
  }
}

// What the user adds after an install: tables below the installer's server go with it at
// cleanup (the server without its command would be refused), a comment above the next table
// stays with that table, and a second install keeps both and still reads.
TEST(CodexConfigToml, WhatTheUserAddsAfterAnInstall) {
  if (!read_toml("")) GTEST_SKIP() << "python3 with tomllib is not installed";
  const std::string before = "model = \"o3\"\n";
  struct Case {
    const char* name;
    std::string added;
    std::string cleaned;
    std::vector<std::string> removed_lines;
  };
  // In the last two cases the cleaned text keeps a blank line after the first line. It is the
  // separator of the first install, which stays because the user's table came to stand after the
  // installer's block and the block no longer ended the file.
  const Case cases[] = {
      {"a table below the server",
       "[mcp_servers.tamrel.tools.send]\napproval = \"approve\"\n",
       before,
       {"[mcp_servers.tamrel.tools.send]"}},
      {"an array of tables below the server and a table after it",
       "[[mcp_servers.tamrel.x]]\na = 1\n[[mcp_servers.tamrel.x]]\na = 2\n[profiles.p]\nk = 1\n",
       before + "\n[profiles.p]\nk = 1\n",
       {"[[mcp_servers.tamrel.x]]", "[[mcp_servers.tamrel.x]]"}},
      {"a comment directly above the next table",
       "# the work profile\n[profiles.x]\nk = 1\n",
       before + "\n# the work profile\n[profiles.x]\nk = 1\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHome home;
    write_file(home.file, before);
    ConfigLogFixture f;
    install_codex_direct_mcp(home.program(), f.log);
    // Added straight after the installer's block, so a table below the server at first follows the
    // server it belongs to.
    write_file(home.file, read_file(home.file) + c.added);
    expect_reads(read_file(home.file));

    // The server and its ".env" table are cut from the middle and written again at the end, so the
    // tables kept below the server now stand before it. The reader has to accept that order as
    // well.
    install_codex_direct_mcp(home.program(), f.log);
    const std::string again = read_file(home.file);
    expect_reads(again);
    // The first added line, a header or a comment, is enough to show that the second install kept
    // the addition.
    EXPECT_NE(again.find(c.added.substr(0, c.added.find('\n'))), std::string::npos) << again;

    remove_codex_toml_tables(home.layout, f.log);
    // In the first case the cut takes the user's table, the server and ".env". That leaves the
    // first line and the old separator, and as the cut reaches the end of the file, the separator
    // goes too and the file is as before.
    EXPECT_EQ(read_file(home.file), c.cleaned);
    expect_reads(read_file(home.file));
    const std::vector<std::string> lines = f.lines();
    std::vector<std::string> removed;
    for (const std::string& line : lines) {
      // Cleanup logs one line for each table of the user's that it takes. The two elements of the
      // array of tables are two tables, hence the same header twice in removed_lines.
      if (line.starts_with("Removed the user's table ")) removed.push_back(line);
    }
    // Fatal on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(removed.size(), c.removed_lines.size());
    for (std::size_t i = 0; i < removed.size(); ++i) {
      EXPECT_EQ(removed[i], "Removed the user's table " + c.removed_lines[i] +
                                " below the Tamrel Codex MCP server from: " + home.file.string());
    }
  }
}

// The tables, the `-c` options and the plugin's ".mcp.json" say the same of the server.
TEST(CodexConfigToml, TheTablesTheOptionsAndThePluginEntryDescribeOneServer) {
  if (!read_toml("")) GTEST_SKIP() << "python3 with tomllib is not installed";
  // A path with a blank, quotes and a backslash, so that the tables, the options and the JSON must
  // each escape it correctly to agree.
  const fs::path program = "/opt/t \"q\"\\x/tamrel";
  nlohmann::json tables = expect_reads(format_codex_mcp_tables(program))["mcp_servers"]["tamrel"];

  std::string options_text;
  const std::vector<std::string> options = codex_tamrel_server_options("", program.string());
  // The options come in pairs, so the loop steps over the values at 1, 3, 5 and checks the "-c"
  // before each. Put one to a line, the values form a TOML document with dotted keys that the same
  // reader can take.
  for (std::size_t i = 1; i < options.size(); i += 2) {
    EXPECT_EQ(options[i - 1], "-c");
    options_text += options[i] + "\n";
  }
  nlohmann::json given = expect_reads(options_text)["mcp_servers"]["tamrel"];
  // The approval mode is given in the options alone. It is checked and then erased, so that the
  // comparison with the tables covers everything else.
  EXPECT_EQ(given["default_tools_approval_mode"], "approve");
  given.erase("default_tools_approval_mode");
  EXPECT_EQ(given, tables);

  EXPECT_EQ(tables["command"], program.string());
  EXPECT_EQ(tables["startup_timeout_sec"], 30);
  // The plugin entry has no start-up timeout, so that key is checked above and taken out before
  // the two are compared.
  tables.erase("startup_timeout_sec");
  const nlohmann::json plugin =
      nlohmann::json::parse(format_codex_plugin_mcp_json(program))["mcpServers"]["tamrel"];
  EXPECT_EQ(plugin, tables);
}

}  // namespace
}  // namespace tamrel
