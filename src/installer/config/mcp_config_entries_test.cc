/*
 * Runs the install and removal steps for the providers' MCP entries against throwaway home
 * folders, then checks the files left behind, the log lines and the refusal messages. A test
 * places a configuration file, calls a step with the fixture's program path and log, and reads the
 * file back. Two things decide the outcome: the command an entry runs, which tells whose entry it
 * is, and the record in the install root's status folder, which an install writes and a later
 * removal consults. Several tests therefore damage that record, let it go stale, or kill an
 * install partway. The wrapper step comes last, with its own placement record.
 */
#include "installer/config/mcp_config_entries.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "foundation/json_member_text.h"
#include "installer/core/installer_files.h"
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

// A fixture home with an install root, whose "status" folder takes the install's record.
struct InstallHome : FixtureHome {
  // The install root is two levels above this path, which puts the record in `install/status`.
  // Only the path is formed here and no program is written, as the tests compare the path and
  // never start it.
  fs::path program = dir.path() / "install" / "bin" / "tamrel";
  // Host and provider have to be the pair that the step under test passes, for example "vscode"
  // with "vscode_native"; otherwise the expected text differs in both the arguments and the
  // environment.
  std::string entry(const std::string& host, const std::string& provider) const {
    return format_mcp_server_entry(program, host, provider);
  }
  // An entry as an earlier install wrote it: the installed program, other arguments.
  std::string earlier_entry() const {
    // The command and the first argument make this entry the installer's, while "--old" sets its
    // text apart from a current entry. A test can thus tell a replaced entry from one that was
    // left alone.
    return "{\"command\": \"" + program.string() + "\", \"args\": [\"mcp-server\", \"--old\"]}";
  }
};

// The expected file is spelled out instead of being built with format_mcp_server_entry, so a
// change of that function's layout fails here even though tests that use `entry` would follow it.
// The path goes in without JSON escaping, which holds as long as it has no quote or backslash.
std::string fresh_cursor_file(const fs::path& program) {
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"tamrel\": {\n"
         "      \"command\": \"" +
         program.string() +
         "\",\n"
         "      \"args\": [\n"
         "        \"mcp-server\",\n"
         "        \"--host\",\n"
         "        \"cursor\",\n"
         "        \"--provider\",\n"
         "        \"cursor\"\n"
         "      ],\n"
         "      \"env\": {\n"
         "        \"TAMREL_MCP_HOST\": \"cursor\",\n"
         "        \"TAMREL_MCP_PROVIDER\": \"cursor\"\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "}\n";
}

TEST(McpConfigEntries, FreshHomeGetsTheWholeFileAndASecondRunTheSameBytes) {
  InstallHome home;
  ConfigLogFixture f;
  install_cursor_mcp(home.program, f.log);
  const fs::path file = home.home / ".cursor" / "mcp.json";
  EXPECT_EQ(read_file(file), fresh_cursor_file(home.program));
  // The second run finds its own entry, takes it out and adds it again at the end. With no other
  // server present that must give the same bytes, with no extra comma or blank line.
  install_cursor_mcp(home.program, f.log);
  EXPECT_EQ(read_file(file), fresh_cursor_file(home.program));
  EXPECT_EQ(f.lines().back(), "Installed MCP config entry 'tamrel' in: " + file.string());
}

TEST(McpConfigEntries, EmptyOrBlankFileIsTreatedAsMissing) {
  for (const std::string text : {"", "  \n\t\r\n"}) {
    // A new home for each text keeps the record and the file of the first round from affecting the
    // second.
    InstallHome home;
    ConfigLogFixture f;
    const fs::path file = home.home / ".cursor" / "mcp.json";
    write_file(file, text);
    install_cursor_mcp(home.program, f.log);
    EXPECT_EQ(read_file(file), fresh_cursor_file(home.program)) << "text: " << text;
  }
}

TEST(McpConfigEntries, OtherMembersAndServersKeepTheirTextAndTheOwnedEntryGoesLast) {
  InstallHome home;
  ConfigLogFixture f;
  const fs::path file = home.home / ".cursor" / "mcp.json";
  // The spacing is uneven throughout. Parsing the file and writing it out again would even it out,
  // so the comparison below holds only if the other members are copied as raw text.
  write_file(file,
             "{\"editor.fontSize\":13,\n  \"mcpServers\": {\"tamrel\": " + home.earlier_entry() +
                 ",\n     \"mine\":   {\"command\":\"x\", \"args\":[1,2]}},\n"
                 "  \"inputs\": [ {\"id\": \"key\"} ]}\n");
  install_cursor_mcp(home.program, f.log);
  // The old entry stood first, so its trailing comma and the white space up to "mine" go with it.
  // The new entry follows "mine" after a comma, a line feed and four spaces, while "inputs" still
  // comes after the root member.
  const std::string expected =
      "{\"editor.fontSize\":13,\n  \"mcpServers\": {\"mine\":   {\"command\":\"x\", "
      "\"args\":[1,2]},\n    \"tamrel\": " +
      home.entry("cursor", "cursor") + "},\n  \"inputs\": [ {\"id\": \"key\"} ]}\n";
  EXPECT_EQ(read_file(file), expected);
  install_cursor_mcp(home.program, f.log);
  EXPECT_EQ(read_file(file), expected);
}

// Whose an entry named "tamrel" is: the installer's only when it runs the installed program
// with "mcp-server"; any other is the user's, and the step changes nothing.
TEST(McpConfigEntries, AUsersOwnEntryOfTheOwnedNameStopsTheStep) {
  struct Case {
    const char* name;
    std::string command;  // "%B" stands for the install's bin folder
    std::string args;
    // True when the step has to refuse and leave the file alone; false when the entry counts as
    // the installer's and is replaced.
    bool users;
  };
  // Each of the first four misses one part of the ownership rule: another program, another first
  // argument, a longer file name, or no argument at all. The last one shows that paths are not
  // compared as plain text: "%B/sub/../tamrel" names the same file as "%B/tamrel", and this test
  // creates no "sub" folder.
  const Case cases[] = {
      {"development build", "/home/me/src/tamrel/build/tamrel", "[\"mcp-server\"]", true},
      {"the installed program running another command", "%B/tamrel", "[\"serve\"]", true},
      {"a name that starts like the program", "%B/tamrel-dev", "[\"mcp-server\"]", true},
      {"no arguments", "%B/tamrel", "[]", true},
      {"the installed program by another spelling", "%B/sub/../tamrel",
       "[\"mcp-server\", \"--host\", \"x\"]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHome home;
    ConfigLogFixture f;
    std::string command = c.command;
    // Replaces just the two characters "%B", so "%B/tamrel-dev" becomes the bin folder followed by
    // "/tamrel-dev". The first case has no such prefix and is used as it stands.
    if (command.starts_with("%B")) command.replace(0, 2, home.program.parent_path().string());
    const fs::path file = home.home / ".claude.json";
    const std::string text = "{\"mcpServers\": {\"tamrel\": {\"command\": \"" + command +
                             "\", \"args\": " + c.args + "}}}\n";
    write_file(file, text);
    if (!c.users) {
      install_claude_mcp(home.program, f.log);
      EXPECT_EQ(read_file(file), "{\"mcpServers\": {\"tamrel\": " +
                                     home.entry("claude-code-cli", "claude_code_cli") + "}}\n");
      continue;
    }
    // This text remains if the step returns normally, so a missing refusal shows up as a message
    // mismatch. An exception of another type is not caught and fails the test by itself.
    std::string message = "(not refused)";
    try {
      install_claude_mcp(home.program, f.log);
    } catch (const UserFileRefusal& refusal) {
      message = refusal.what();
    }
    EXPECT_EQ(message, "MCP config " + file.string() +
                           " already holds the user's own entry 'tamrel' under 'mcpServers', "
                           "which does not run " +
                           home.program.string() + " mcp-server; it is left as it is");
    EXPECT_EQ(read_file(file), text);
    // The Claude step writes two files, with this one second. Its absence shows that the refusal
    // over the first file ended the whole step.
    EXPECT_FALSE(fs::exists(home.home / ".claude" / "settings.json"));
  }
}

TEST(McpConfigEntries, BadFilesStopTheStepWithWhereAndStayByteForByte) {
  InstallHome home;
  const fs::path file = home.home / ".cursor" / "mcp.json";
  const std::string at = "could not read MCP config " + file.string() + ": ";
  struct Case {
    std::string text;
    std::string message;
  };
  // Positions count from one and refer to the whole file, even when the fault lies inside the root
  // member's value. In the first text the opening brace is column 1, the quoted key fills columns
  // 2 to 13, and the bracket stands at column 16. The fourth text gets past its comment line and
  // fails only at "oops". In the last, the second "mcpServers" is the one that counts, hence
  // column 49.
  const std::vector<Case> cases = {
      {"{\"mcpServers\": [1, 2]}\n",
       at + "the value of 'mcpServers': JSON root is not an object (line 1, column 16)"},
      {"{\n  \"mcpServers\": null}",
       at + "the value of 'mcpServers': JSON root is not an object (line 2, column 17)"},
      {"[]", at + "JSON root is not an object (line 1, column 1)"},
      {"// settings\n{\"mcpServers\": {},\n oops}",
       at + "JSON object key expected (line 3, column 2)"},
      {"{\"a\": 1, \"mcpServers\": {\"x\": {}}, \"mcpServers\": \"text\"}",
       at + "the value of 'mcpServers': JSON root is not an object (line 1, column 49)"},
  };
  for (const auto& c : cases) {
    ConfigLogFixture f;
    write_file(file, c.text);
    std::string message = "(nothing raised)";
    try {
      install_cursor_mcp(home.program, f.log);
    } catch (const UserFileRefusal& refusal) {
      message = refusal.what();
    }
    EXPECT_EQ(message, c.message) << c.text;
    EXPECT_EQ(read_file(file), c.text);
  }
}

TEST(McpConfigEntries, VsCodeEntriesStandSideBySideAndOnlyTheCopilotStepRemovesTamrel) {
  InstallHome home;
  ConfigLogFixture f;
  const fs::path file = home.home / ".config" / "Code" / "User" / "mcp.json";
  EXPECT_EQ(vscode_user_mcp_config_path(), file);
  write_file(file, "{\"servers\": {\"tamrel\": " + home.earlier_entry() + "}}");
  install_vscode_native_mcp(home.program, f.log);
  // The native step adds its entry beside "tamrel" and must not touch it, even though that entry
  // runs the installed program.
  EXPECT_NE(read_file(file).find("\"tamrel\": " + home.earlier_entry()), std::string::npos);
  install_vscode_copilot_mcp(home.program, f.log);
  // The native entry now comes first because the "tamrel" before it was dropped, and the Copilot
  // entry was appended after it. Neither VS Code step removes the other's entry, so both can be
  // installed in either order.
  EXPECT_EQ(read_file(file),
            "{\"servers\": {\"tamrel-vscode-native\": " + home.entry("vscode", "vscode_native") +
                ",\n    \"tamrel-vscode-copilot\": " +
                home.entry("vscode-copilot", "vscode_copilot_backed") + "}}");

  // A "tamrel" of the user's own is no leftover of an earlier install: it stays.
  const std::string users = "{\"servers\": {\"tamrel\": {\"command\": \"node\"}}}";
  write_file(file, users);
  install_vscode_copilot_mcp(home.program, f.log);
  EXPECT_EQ(read_file(file),
            "{\"servers\": {\"tamrel\": {\"command\": \"node\"},\n    "
            "\"tamrel-vscode-copilot\": " +
                home.entry("vscode-copilot", "vscode_copilot_backed") + "}}");

  testing::TempDir roaming;
  // With APPDATA set, the path is built from that folder instead of the home's ".config". Only the
  // path is checked; nothing is written there.
  home.set("APPDATA", roaming.path().string());
  EXPECT_EQ(vscode_user_mcp_config_path(), roaming / "Code" / "User" / "mcp.json");
}

TEST(McpConfigEntries, ClaudeFilesBothGetTheEntryLoseLegacyNamesAndKeepTheirMode) {
  InstallHome home;
  ConfigLogFixture f;
  const fs::path user_file = home.home / ".claude.json";
  const fs::path settings = home.home / ".claude" / "settings.json";
  // "quarn" is one of the older owned names and runs the installed program, so it goes. "own" is
  // not an owned name and stays, although its entry is empty.
  write_file(user_file, "{\"numStartups\": 4, \"mcpServers\": {\"quarn\": " + home.earlier_entry() +
                            ", \"own\": {}}}");
  // The file is made readable by its owner alone before the step runs. A rewrite that goes through
  // a temporary copy would lose this mode unless it is carried over to the new file.
  chmod(user_file.c_str(), 0600);
  write_file(settings, "{\"mcpServers\": {\"tamrel-quarn\": " + home.earlier_entry() + "}}");
  install_claude_mcp(home.program, f.log);
  const std::string owned = "\"tamrel\": " + home.entry("claude-code-cli", "claude_code_cli");
  EXPECT_EQ(read_file(user_file),
            "{\"numStartups\": 4, \"mcpServers\": {\"own\": {},\n    " + owned + "}}");
  EXPECT_EQ(read_file(settings), "{\"mcpServers\": {" + owned + "}}");
  struct stat info {};
  ASSERT_EQ(stat(user_file.c_str(), &info), 0);
  // The mask leaves out the file type bits, which st_mode holds as well.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(McpConfigEntries, ClaudeStopsAtABadFirstFileBeforeTheSecond) {
  InstallHome home;
  ConfigLogFixture f;
  write_file(home.home / ".claude.json", "{\"mcpServers\": []}");
  EXPECT_EQ(message_of([&] { install_claude_mcp(home.program, f.log); }),
            "could not read MCP config " + (home.home / ".claude.json").string() +
                ": the value of 'mcpServers': JSON root is not an object (line 1, column 16)");
  EXPECT_FALSE(fs::exists(home.home / ".claude" / "settings.json"));
}

TEST(McpConfigEntries, AntigravityWritesTheConfigFolderAndCleansTheOlderFiles) {
  InstallHome home;
  ConfigLogFixture f;
  const fs::path gemini = home.home / ".gemini";
  const std::string earlier = home.earlier_entry();
  // The three files cover three outcomes. This one is the current location and gains the new entry
  // while losing the older name; the next loses both of its entries because they run the installed
  // program; the last keeps a "tamrel-antigravity" that runs "mine", and so stays byte for byte.
  write_file(gemini / "config" / "mcp_config.json",
             "{\"mcpServers\": {\"tamrel-antigravity\": " + earlier + ", \"own\": {}}}");
  write_file(gemini / "antigravity" / "mcp_config.json",
             "{\"mcpServers\": {\"tamrel\": " + earlier +
                 ", \"tamrel-antigravity-cli\": " + earlier + "}}");
  write_file(gemini / "antigravity-cli" / "mcp_config.json",
             "{\"theme\": \"dark\", \"mcpServers\": {\"tamrel-antigravity\": {\"command\": "
             "\"mine\"}, \"own\": 1}}");
  install_antigravity_mcp(home.program, f.log);
  EXPECT_EQ(read_file(gemini / "config" / "mcp_config.json"),
            "{\"mcpServers\": {\"own\": {},\n    \"tamrel\": " +
                home.entry("antigravity", "antigravity") + "}}");
  // The older file was the user's before the installer wrote into it: emptied, it stays.
  EXPECT_EQ(read_file(gemini / "antigravity" / "mcp_config.json"), "{\"mcpServers\": {}}");
  EXPECT_EQ(read_file(gemini / "antigravity-cli" / "mcp_config.json"),
            "{\"theme\": \"dark\", \"mcpServers\": {\"tamrel-antigravity\": {\"command\": "
            "\"mine\"}, \"own\": 1}}");
}

TEST(McpConfigEntries, RemovalTakesOnlyTheInstallersEntries) {
  InstallHome home;
  const fs::path file = home.home / "mcp.json";
  const auto names = owned_mcp_server_names();
  // The order is fixed as well as the content, since the removal below is handed this list and
  // "quarn" has to be last.
  ASSERT_EQ(names, (std::vector<std::string>{"tamrel", "tamrel-quarn", "tamrel-vscode-native",
                                             "tamrel-vscode-copilot", "quarn"}));
  const std::string ours = home.earlier_entry();
  struct Case {
    std::string name;
    std::string text;
    std::string after;
    std::vector<std::string> lines;
  };
  const std::string at = file.string();
  // No install ran in this home, so no record says that the installer created the file or its root
  // member. That is why an emptied "mcpServers" stays as {} in the second case. A root of the
  // wrong type gives a warning line here, where the install step would refuse.
  const std::vector<Case> cases = {
      {"owned, other case and the user's own of an owned name",
       "{\"mcpServers\": {\"tamrel\": " + ours +
           ", \"Tamrel\": {\"a\": 1}, \"quarn\": {\"command\": \"q\"}}, \"x\": 2}",
       "{\"mcpServers\": {\"Tamrel\": {\"a\": 1}, \"quarn\": {\"command\": \"q\"}}, \"x\": 2}",
       {"Removed MCP config entry 'tamrel' from: " + at}},
      {"only the owned entry: the root was the user's and stays",
       "{\"mcpServers\": {\"tamrel\": " + ours + "}}",
       "{\"mcpServers\": {}}",
       {"Removed MCP config entry 'tamrel' from: " + at}},
      {"empty root, nothing owned", "{\"mcpServers\": {}}", "{\"mcpServers\": {}}", {}},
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
    remove_mcp_config_entries(file, "mcpServers", names, home.program, f.log);
    // A deleted file compares as "(deleted)", so a wrong deletion shows as a text difference
    // instead of a failed read.
    EXPECT_EQ(fs::exists(file) ? read_file(file) : "(deleted)", c.after) << c.name;
    EXPECT_EQ(f.lines(), c.lines) << c.name;
  }
  ConfigLogFixture f;
  // A file that is not there and an empty path both count as nothing to remove: no exception and
  // no log line.
  remove_mcp_config_entries(home.home / "absent.json", "mcpServers", names, home.program, f.log);
  remove_mcp_config_entries({}, "mcpServers", names, home.program, f.log);
  EXPECT_TRUE(f.lines().empty());
}

// What the install created goes again, recorded in the install root's status: the whole file
// when there was none, the root member when the file lacked it; a file that was there stays.
TEST(McpConfigEntries, RemovalDeletesOnlyWhatTheInstallCreated) {
  InstallHome home;
  const fs::path file = home.home / ".cursor" / "mcp.json";
  const std::string at = file.string();
  {
    ConfigLogFixture f;
    install_cursor_mcp(home.program, f.log);
    remove_mcp_config_entries(file, "mcpServers", owned_mcp_server_names(), home.program, f.log);
    EXPECT_FALSE(fs::exists(file));
    // The order of the lines follows the work from the inside out: the entry first, then the root
    // member it left empty, then the file that held nothing else.
    EXPECT_EQ(f.lines(),
              (std::vector<std::string>{"Installed MCP config entry 'tamrel' in: " + at,
                                        "Removed MCP config entry 'tamrel' from: " + at,
                                        "Removed empty MCP config root 'mcpServers' from: " + at,
                                        "Removed empty MCP config file: " + at}));
  }
  // This reads the record after the cleanup, and it still names the deleted file. A record can
  // therefore outlive its file, which is why it cannot by itself justify a deletion.
  EXPECT_NE(read_file(home.dir / "install" / "status" / "created-config-files.json")
                .find("\"files\": [\n    \"" + at + "\"\n  ]"),
            std::string::npos);
}

// A configuration that cannot be read as a file (a link loop, a link to a folder, a folder) is
// the user's to mend: the step is refused, as for one that does not parse, and the link stays;
// the cleanup leaves it with at most a warning.
TEST(McpConfigEntries, AFileThatCannotBeReadIsRefusedAndKept) {
  InstallHome home;
  const fs::path file = home.home / ".cursor" / "mcp.json";
  const fs::path folder = home.dir / "elsewhere";
  // The folder must exist for the second case, or the link would dangle and be a different
  // failure. The parent of `file` is needed because creating a link or a single folder makes no
  // parents.
  fs::create_directories(folder);
  fs::create_directories(file.parent_path());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"link loop", [&] { fs::create_symlink(file, file); }, "Too many levels of symbolic links"},
      {"link to a folder", [&] { fs::create_directory_symlink(folder, file); }, "it is a folder"},
      {"folder", [&] { fs::create_directory(file); }, "it is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes whatever the previous case left: the link itself and not its target, or the empty
    // folder. In the first round nothing is there, which is no error.
    fs::remove(file);
    c.arrange();
    // symlink_status looks at the link itself. Following it would fail for the loop and report a
    // folder for the second case, so a replaced link could go unnoticed.
    const auto before = fs::symlink_status(file).type();
    ConfigLogFixture f;
    std::string message = "(nothing raised)";
    try {
      install_cursor_mcp(home.program, f.log);
    } catch (const UserFileRefusal& refusal) {
      message = refusal.what();
    }
    EXPECT_EQ(message, "could not read MCP config " + file.string() + ": " + c.reason);
    EXPECT_NO_THROW(remove_mcp_config_entries(file, "mcpServers", owned_mcp_server_names(),
                                              home.program, f.log));
    EXPECT_EQ(fs::symlink_status(file).type(), before);
  }
}

// The record of created files decides only for files that still hold nothing but the
// installer's entry: a stale record (an install killed between the record and the file) never
// costs the user the file they made since.
TEST(McpConfigEntries, AStaleRecordDeletesNothingOfTheUsers) {
  InstallHome home;
  const fs::path file = home.home / ".cursor" / "mcp.json";
  const fs::path record = home.dir / "install" / "status" / "created-config-files.json";
  // The record claims both the file and its root member, as if an install had been about to create
  // them.
  write_file(record,
             "{\"files\": [\"" + file.string() + "\"], \"roots\": [\"" + file.string() + "\"]}\n");
  const std::string users = "{\"mcpServers\": {}}";
  write_file(file, users);
  {
    ConfigLogFixture f;
    // The file holds no entry of the installer's, so the record is not acted on: the empty root
    // member stays and nothing is logged.
    remove_mcp_config_entries(file, "mcpServers", owned_mcp_server_names(), home.program, f.log);
    EXPECT_EQ(read_file(file), users);
    EXPECT_TRUE(f.lines().empty());
  }
  // Installed into since, the user's file is still not the installer's to delete.
  ConfigLogFixture f;
  install_cursor_mcp(home.program, f.log);
  remove_mcp_config_entries(file, "mcpServers", owned_mcp_server_names(), home.program, f.log);
  // Only three things are required after the second removal: the file exists, it still parses, and
  // no entry is left. Whether the empty root member stays is not fixed here, because the stale
  // record names it too.
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NO_THROW(parse_json_object_text(read_file(file)));
  EXPECT_EQ(read_file(file).find("tamrel"), std::string::npos);
}

// A damaged record is named as the record, never as the user's file, and is started anew by
// the next install; it is never written through a link.
TEST(McpConfigEntries, ADamagedRecordIsNamedAsTheRecord) {
  InstallHome home;
  const fs::path file = home.home / ".cursor" / "mcp.json";
  const fs::path record = home.dir / "install" / "status" / "created-config-files.json";
  const std::string named =
      "the installer's record of created configuration files " + record.string();
  const fs::path elsewhere = home.dir / "elsewhere.json";
  write_file(elsewhere, "{\"files\": []}\n");
  // The damaged round has to come first. It leaves the status folder in place, and create_symlink
  // would fail without that folder.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "damaged");
    fs::remove(record);
    // With the file gone, the install creates it in each round and so has something to put into
    // the new record, which the check for its path relies on.
    fs::remove(file);
    if (link) {
      // The target holds a well-formed record, so the warning in this round comes from the link
      // alone and not from its content.
      fs::create_symlink(elsewhere, record);
    } else {
      write_file(record, "{\"files\": [");
    }
    {
      ConfigLogFixture f;
      install_cursor_mcp(home.program, f.log);
      const auto lines = f.lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.front().starts_with("WARNING " + named)) << lines.front();
      EXPECT_TRUE(lines.front().ends_with("; it is started anew.")) << lines.front();
    }
    // The new record takes the place of the link, and the file it pointed to keeps its bytes.
    EXPECT_FALSE(fs::is_symlink(record));
    EXPECT_NE(read_file(record).find(file.string()), std::string::npos);
    EXPECT_EQ(read_file(elsewhere), "{\"files\": []}\n");
    // This is valid JSON but no object, so the cleanup can read the text and still has no record
    // to use.
    write_file(record, "[]");
    ConfigLogFixture f;
    remove_mcp_config_entries(file, "mcpServers", owned_mcp_server_names(), home.program, f.log);
    const auto lines = f.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "cleanup warning: " + named +
                                 " cannot be read: JSON root is not an "
                                 "object");
    // Without the record the file is not known to be the installer's: only the entry goes.
    EXPECT_TRUE(fs::exists(file));
  }
}

// Runs the Claude step in a child process and kills it `delay` after the start (never when
// `delay` is negative); returns how long the child ran.
std::chrono::microseconds run_claude_step_killed_after(const InstallHome& home,
                                                       std::chrono::microseconds delay) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  // The child leaves through _exit on both paths, so it never returns into the test runner and
  // does not flush output buffers copied from the parent. Its log lines also go to standard
  // output, which is why that is redirected first.
  if (child == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(2);
    InstallerHelperLog log = open_helper_log(home.dir.path() / "child-logs", {}, "child");
    install_claude_mcp(home.program, log);
    _exit(0);
  }
  if (child > 0 && delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    // SIGKILL cannot be caught, so the child gets no chance to tidy up. If it has already
    // finished, it still holds its process id until waitpid below, so the signal cannot reach
    // another process.
    kill(child, SIGKILL);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// A kill at any point of an install over a large file leaves the file whole, and the cleanup
// gives back its bytes and sweeps the temporary copy a killed write leaves behind. Where the
// kills land depends on the machine; every outcome is checked the same way.
TEST(McpConfigEntries, AKilledInstallLosesNothingAndLeavesNoCopy) {
  InstallHome home;
  const fs::path file = home.home / ".claude.json";
  std::string text = "{\n  \"projects\": {";
  // Grows the text to at least 16 MiB (16,777,216 bytes), so that reading and writing take long
  // enough for a kill to land inside them. The strings contain closing brackets and an escaped
  // quote, which would mislead a scan that counts brackets without minding strings.
  for (int i = 0; text.size() < (16u << 20); ++i) {
    text += std::string(i > 0 ? "," : "") + "\n    \"/p/" + std::to_string(i) +
            "\": {\"history\": [{\"display\": \"} ] \\\" " + std::to_string(i) + "\"}]}";
  }
  text += "\n  }\n}\n";
  write_file(file, text);
  // A run left to finish gives the time span for the kills. The check after it proves that the
  // child really changed the file; without it, a child that failed at once would let the later
  // rounds pass for nothing.
  const auto whole = run_claude_step_killed_after(home, std::chrono::microseconds(-1));
  ASSERT_NE(read_file(file), text);
  write_file(file, text);
  // A copy as a killed write leaves it, and a file of the user's that only looks alike.
  write_file(home.home / ".claude.json.tmp.0123456789abcdef0123456789abcdef", text.substr(0, 99));
  // The ending "mine" is not of the form a killed write leaves, so the sweep must pass this file
  // by.
  write_file(home.home / ".claude.json.tmp.mine", "keep");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> anywhere(0, whole.count());
  // The file is not reset between rounds, so a later round may start from the original text or
  // from one that already has the entry.
  for (int round = 0; round < 6; ++round) {
    run_claude_step_killed_after(home, std::chrono::microseconds(anywhere(random)));
    const std::string now = read_file(file);
    // The last three bytes are a line feed, the closing brace and a line feed. An installed file
    // keeps everything before them and adds its new member there, so a cut or damaged "projects"
    // member would fail this check.
    EXPECT_TRUE(now == text || now.starts_with(text.substr(0, text.size() - 3)))
        << "round " << round;
    EXPECT_NO_THROW(parse_json_object_text(now)) << "round " << round;
  }
  ConfigLogFixture f;
  remove_mcp_config_entries(file, "mcpServers", owned_mcp_server_names(), home.program, f.log);
  remove_mcp_config_entries(home.home / ".claude" / "settings.json", "mcpServers",
                            owned_mcp_server_names(), home.program, f.log);
  // The original bytes return only if the added "mcpServers" member goes as well, not just the
  // entry inside it. The install recorded creating that member, starting with the full run above.
  EXPECT_EQ(read_file(file), text);
  EXPECT_TRUE(stale_publish_temps(file).empty());
  EXPECT_TRUE(fs::exists(home.home / ".claude.json.tmp.mine"));
}

TEST(McpConfigEntries, WrapperStepRetiresTheScriptAndWritesTheMarker) {
  testing::TempDir root;
  {
    ConfigLogFixture f;
    const fs::path marker = install_mcp_wrapper(root.path(), f.log);
    EXPECT_EQ(marker, root / "mcp" / "native-mcp.txt");
    EXPECT_EQ(read_file(marker), "Tamrel MCP is provided by tamrel mcp-server.\n");
    // With no old script present, the step logs this one line and mentions no removal.
    EXPECT_EQ(f.lines(), std::vector<std::string>{
                             "Verified native MCP server mode is provided by tamrel mcp-server."});
  }
  // The marker is the record's; a script the record does not name is the user's and stays.
  EXPECT_TRUE(holds_placement_record_for(root.path()));
  write_file(root / "mcp" / "server.mjs", "mine");
  {
    ConfigLogFixture f;
    install_mcp_wrapper(root.path(), f.log);
    EXPECT_EQ(read_file(root / "mcp" / "server.mjs"), "mine");
  }
  // One an earlier install placed goes.
  record_placed_file(root.path(), root / "mcp" / "server.mjs");
  ConfigLogFixture f;
  install_mcp_wrapper(root.path(), f.log);
  EXPECT_FALSE(fs::exists(root / "mcp" / "server.mjs"));
  EXPECT_EQ(f.lines().front(), "REMOVED " + (root / "mcp" / "server.mjs").string());
}

}  // namespace
}  // namespace tamrel
