/*
 * Exercises install and cleanup of the providers' configuration against real files in a throwaway
 * home. The JSON tests run the install steps, call the matching remove function and compare the
 * bytes left behind; one table of user files is driven through four file kinds by a shared helper.
 * The Codex tests do the same for config.toml, including files that cannot be cut into tables, and
 * then for the plugin folders. Ownership is the thread through all of them: an entry goes only if
 * it belongs to this installation, so the installed program's path has to be the same in install
 * and cleanup.
 */
#include "installer/config/config_removal.h"

#include <gtest/gtest.h>

#include <functional>

#include "installer/config/codex_config.h"
#include "installer/config/mcp_config_entries.h"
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

// The base class is built first, so `dir` exists when the body derives the paths. This constructor
// only fills in paths and writes no program at `installed_exe`; the tests use that path as the
// mark of ownership.
struct InstallHome : FixtureHome {
  InstallerLayout layout;
  InstallHome() {
    layout.install_root = dir.path() / "install";
    layout.install_bin_dir = layout.install_root / "bin";
    layout.installed_exe = layout.install_bin_dir / "tamrel";
  }
  const fs::path& program() const { return layout.installed_exe; }
};

TEST(ConfigRemoval, EditorAndCursorEntriesGoAndTheUsersOwnStay) {
  InstallHome home;
  ConfigLogFixture f;
  install_cursor_mcp(home.program(), f.log);
  install_claude_mcp(home.program(), f.log);
  install_vscode_native_mcp(home.program(), f.log);
  install_vscode_copilot_mcp(home.program(), f.log);
  install_antigravity_mcp(home.program(), f.log);
  const fs::path vscode = home.home / ".config" / "Code" / "User" / "mcp.json";
  const std::string vscode_installed = read_file(vscode);
  // The first 16 characters are the generated opening, from the outer brace through `"servers":
  // {`. Cutting them off lets a user's entry be spliced in ahead of the installed ones, so cleanup
  // also has to drop the comma that follows `mine`.
  write_file(vscode,
             "{\"servers\": {\"mine\": {\"command\": \"m\"}," + vscode_installed.substr(16));
  const fs::path legacy = home.home / ".gemini" / "antigravity" / "mcp_config.json";
  // Neither entry runs the installed program: `quarn` has another command, and `Tamrel` has none
  // and differs in case from the installed name. The file must therefore come through untouched.
  write_file(legacy, "{\"mcpServers\": {\"quarn\": {\"command\": \"q\"}, \"Tamrel\": {}}}");

  remove_cursor_mcp_entries(home.program(), f.log);
  remove_editor_mcp_entries(home.program(), f.log);
  // These files did not exist before the install steps wrote them, so cleanup has to delete them
  // rather than leave an empty object behind.
  for (const fs::path& created : {home.home / ".cursor" / "mcp.json", home.home / ".claude.json",
                                  home.home / ".claude" / "settings.json",
                                  home.home / ".gemini" / "config" / "mcp_config.json"}) {
    EXPECT_FALSE(fs::exists(created)) << created;
  }
  EXPECT_EQ(read_file(vscode), "{\"servers\": {\"mine\": {\"command\": \"m\"}\n  }\n}\n");
  EXPECT_EQ(read_file(legacy),
            "{\"mcpServers\": {\"quarn\": {\"command\": \"q\"}, \"Tamrel\": {}}}");
}

// One file kind: where the user's file lives, and the install step that writes into it.
struct FileKind {
  const char* name;
  std::function<fs::path(const fs::path& home)> path;
  std::function<void(const fs::path& program, InstallerHelperLog&)> install;
  const char* root_key;
  const char* entry_name;
};

// A user's file as install and cleanup meet it: after both, it is byte for byte what it was;
// where install refuses, it refuses before anything changes.
struct UserFile {
  const char* name;
  std::string text;  // "%K" root key, "%N" entry name
  bool refused = false;
};

std::string expand(std::string text, const FileKind& kind) {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"%K", kind.root_key}, {"%N", kind.entry_name}}) {
    // Each search starts again at the front of the text, so a value that contained its own mark
    // would loop forever; the keys and names used here hold no percent sign. With `mcpServers`,
    // `{"%K": {}}` becomes `{"mcpServers": {}}`.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

const std::vector<UserFile>& user_files() {
  // Built once on the first call and shared by reference by the round-trip tests. Each text
  // stresses a detail that rewriting the whole JSON would lose: comments, trailing commas, tabs,
  // CRLF, a byte order mark or a missing final line feed.
  static const std::vector<UserFile> files = {
      {"empty object", "{}"},
      {"empty root member", "{\"%K\": {}}"},
      {"the user's own entry of the owned name",
       "{\"%K\": {\"%N\": {\"command\": \"/home/me/dev/tamrel\", \"args\": [\"mcp-server\"]}}}\n",
       true},
      {"compact one line",
       "{\"theme\":\"dark\",\"%K\":{\"mine\":{\"command\":\"m\",\"args\":[]}}}"},
      {"comments and trailing commas",
       "{\n  // my servers\n  \"%K\": {\n    \"mine\": {\"command\": \"m\"}, /* keep */\n  },\n"
       "  \"inputs\": [1, 2,],\n}\n"},
      {"byte order mark and CRLF",
       "\xEF\xBB\xBF{\r\n  \"%K\": {\r\n    \"mine\": {\"command\": \"m\"}\r\n  }\r\n}\r\n"},
      {"no root member, no final line feed", "{\n    \"numStartups\": 3\n}"},
      {"other members around the root",
       "{\"a\": 1,\n \"%K\": {\n\t\"mine\": {}\n },\n \"z\": [\"%N\"]\n}\n"},
  };
  return files;
}

// Only `remove_editor_mcp_entries` is called for cleanup, so a kind has to be one of the files
// that function covers; the Cursor file is not among them.
void install_and_clean_every_user_file(const FileKind& kind) {
  for (const UserFile& file : user_files()) {
    SCOPED_TRACE(std::string(kind.name) + ": " + file.name);
    // A new home for each case keeps one case's files and log out of the next.
    InstallHome home;
    const fs::path path = kind.path(home.home);
    const std::string text = expand(file.text, kind);
    write_file(path, text);
    ConfigLogFixture f;
    const std::string message = message_of([&] { kind.install(home.program(), f.log); });
    // Comparing the two truth values checks both directions: a refusal must happen where the table
    // says so, and must not happen anywhere else.
    EXPECT_EQ(message.find("already holds the user's own entry") != std::string::npos, file.refused)
        << message;
    if (file.refused) {
      EXPECT_EQ(read_file(path), text);
    } else {
      EXPECT_EQ(message, "(nothing raised)");
      // Without this check an install step that did nothing would pass the round trip.
      EXPECT_NE(read_file(path), text);
    }
    // Cleanup runs after a refusal too, which shows that it also spares a user's entry that merely
    // has the owned name.
    remove_editor_mcp_entries(home.program(), f.log);
    EXPECT_EQ(read_file(path), text);
  }
}

TEST(ConfigRoundTrip, ClaudeUserFile) {
  install_and_clean_every_user_file({"~/.claude.json",
                                     [](const fs::path& home) { return home / ".claude.json"; },
                                     install_claude_mcp, "mcpServers", "tamrel"});
}

// The same install step as in the test before, but here the user's text sits in the settings file,
// since `install_claude_mcp` writes to both.
TEST(ConfigRoundTrip, ClaudeSettings) {
  install_and_clean_every_user_file(
      {"~/.claude/settings.json",
       [](const fs::path& home) { return home / ".claude" / "settings.json"; }, install_claude_mcp,
       "mcpServers", "tamrel"});
}

TEST(ConfigRoundTrip, VsCode) {
  install_and_clean_every_user_file(
      {"Code/User/mcp.json",
       [](const fs::path& home) { return home / ".config" / "Code" / "User" / "mcp.json"; },
       install_vscode_copilot_mcp, "servers", "tamrel-vscode-copilot"});
}

TEST(ConfigRoundTrip, Antigravity) {
  install_and_clean_every_user_file(
      {"~/.gemini/config/mcp_config.json",
       [](const fs::path& home) { return home / ".gemini" / "config" / "mcp_config.json"; },
       install_antigravity_mcp, "mcpServers", "tamrel"});
}

// A file in use that is a link into a dotfiles folder stays a link, and the dotfiles copy gets
// the change and gives it back; a link to a file of another owner is refused untouched.
TEST(ConfigRoundTrip, LinkIntoADotfilesFolder) {
  InstallHome home;
  const fs::path dotfiles = home.dir.path() / "dotfiles" / "claude.json";
  const std::string text = "{\"numStartups\": 3}\n";
  write_file(dotfiles, text);
  fs::create_symlink(dotfiles, home.home / ".claude.json");
  ConfigLogFixture f;
  install_claude_mcp(home.program(), f.log);
  EXPECT_TRUE(fs::is_symlink(home.home / ".claude.json"));
  EXPECT_NE(read_file(dotfiles).find("\"tamrel\""), std::string::npos);
  remove_editor_mcp_entries(home.program(), f.log);
  EXPECT_TRUE(fs::is_symlink(home.home / ".claude.json"));
  EXPECT_EQ(read_file(dotfiles), text);

  // Only root may give a file to another owner, so for other users the test ends here with the
  // link checks already made.
  if (geteuid() != 0) return;
  ASSERT_EQ(chown(dotfiles.c_str(), 65534, 65534), 0);
  // The message names the link in the home folder, not the dotfiles file it points to.
  EXPECT_EQ(message_of([&] { install_claude_mcp(home.program(), f.log); }),
            "could not write file: " + (home.home / ".claude.json").string() +
                ": it is a link to a file of another owner");
  EXPECT_TRUE(fs::is_symlink(home.home / ".claude.json"));
  EXPECT_EQ(read_file(dotfiles), text);
}

TEST(ConfigRemoval, CodexTablesGoAndTheFileEndsWithOneLineFeed) {
  InstallHome home;
  ConfigLogFixture f;
  const fs::path file = home.home / ".codex" / "config.toml";
  // This is the source that makes the marketplace table the installation's own; with any other
  // path the table, and the plugin table that depends on it, would stay.
  const std::string source = (home.layout.install_root / "codex").string();
  write_file(file, "model = \"o3\"\n\n[marketplaces.tamrel]\nsource_type = \"local\"\nsource = \"" +
                       source +
                       "\"\n[plugins.\"tamrel-codex@tamrel\"]\nenabled = true\n[profiles.a]\n"
                       "x = 1\n");
  // Adds the MCP tables to a file that already holds the marketplace and plugin tables, so a
  // single cleanup has to remove all of them from around `[profiles.a]`.
  install_codex_direct_mcp(home.program(), f.log);
  remove_codex_toml_tables(home.layout, f.log);
  EXPECT_EQ(read_file(file), "model = \"o3\"\n\n[profiles.a]\nx = 1\n");
  EXPECT_EQ(f.lines().back(), "Removed Tamrel Codex TOML tables from: " + file.string());

  // A fresh log makes the silence visible: a second cleanup finds nothing to remove and must not
  // report a removal.
  ConfigLogFixture again;
  remove_codex_toml_tables(home.layout, again.log);
  EXPECT_TRUE(again.lines().empty());

  // Nothing of the installer's: even a file without its final line feed is not touched.
  write_file(file, "model = \"o3\"");
  remove_codex_toml_tables(home.layout, again.log);
  EXPECT_EQ(read_file(file), "model = \"o3\"");

  // Once the only table is removed, nothing but blank lines could remain, and the expected text is
  // empty rather than a lone line feed.
  write_file(file, "[mcp_servers.tamrel]\ncommand = \"" + home.program().string() +
                       "\"\nargs = [\"mcp-server\"]\n\n\n");
  remove_codex_toml_tables(home.layout, again.log);
  EXPECT_EQ(read_file(file), "");
}

// A config.toml whose array, inline table or string never closes cannot be cut into its
// tables: install and cleanup leave it byte for byte and say which line to mend. Cleanup only
// warns when none of the installer's headers is written anywhere in it, and fails when one is,
// since that table may be left.
TEST(ConfigRemoval, CodexConfigWithAValueThatNeverClosesIsNotEdited) {
  const struct {
    std::string name;
    std::string text;
    std::string line_and_what;
  } cases[] = {
      {"an array that never closes", "x = [[[\n",
       " line 1 holds an array (or a table header) that never closes"},
      {"a 10 MB line of open brackets", "model = \"o3\"\nx = " + std::string(10 << 20, '[') + "\n",
       " line 2 holds an array (or a table header) that never closes"},
      {"an unclosed multi-line string", "a = 1\nnote = \"\"\"\nnever closed\n",
       " line 2 holds a multi-line string that never closes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHome home;
    ConfigLogFixture f;
    const fs::path file = home.home / ".codex" / "config.toml";
    write_file(file, c.text);
    // Shared by the install error, the cleanup warning and the cleanup error; each adds its own
    // opening and then "install again" or "cleanup again".
    const std::string why =
        file.string() + c.line_and_what +
        ", so everything after it reads as its content and no table of the file can be told "
        "apart; close it (or remove that line), then run the ";
    EXPECT_EQ(message_of([&] { install_codex_direct_mcp(home.program(), f.log); }),
              "Codex direct MCP registration failed: " + why +
                  "install again. The file was left as it was.");
    // `EXPECT_TRUE` on the comparison keeps a failure from printing the 10 MB text, which
    // `EXPECT_EQ` would do.
    EXPECT_TRUE(read_file(file) == c.text);
    remove_codex_toml_tables(home.layout, f.log);
    EXPECT_TRUE(read_file(file) == c.text);
    EXPECT_EQ(f.lines().back(), "cleanup warning: Codex cleanup did not edit " + why +
                                    "cleanup again. The file was left as it was.");

    // The tables an earlier install appended below the open value: cleanup cannot prove them
    // gone, so it fails and still edits nothing.
    const std::string with_tables = c.text + format_codex_mcp_tables(home.program());
    write_file(file, with_tables);
    EXPECT_EQ(message_of([&] { remove_codex_toml_tables(home.layout, f.log); }),
              "Codex cleanup could not remove its tables: " + why +
                  "cleanup again. The file was left as it was.");
    EXPECT_TRUE(read_file(file) == with_tables);
  }
}

// Near misses of the marketplace test: a marketplace named "tamrel" from another source is the
// user's, and then so is the plugin of that marketplace.
TEST(ConfigRemoval, CodexMarketplaceOfAnotherSourceIsTheUsers) {
  InstallHome home;
  ConfigLogFixture f;
  const fs::path file = home.home / ".codex" / "config.toml";
  // `codex2` begins with the owned path `codex`, so a comparison by prefix would wrongly take this
  // table.
  const std::string text = "[marketplaces.tamrel]\nsource = \"" +
                           (home.layout.install_root / "codex2").string() +
                           "\"\n[plugins.\"tamrel-codex@tamrel\"]\nenabled = true\n";
  write_file(file, text);
  remove_codex_toml_tables(home.layout, f.log);
  EXPECT_EQ(read_file(file), text);
}

TEST(ConfigRemoval, CodexPluginPathsFollowCodexHome) {
  InstallHome home;
  testing::TempDir codex_home;
  home.set("CODEX_HOME", codex_home.path().string());
  const std::vector<fs::path> paths = codex_plugin_paths(home.layout);
  ASSERT_EQ(paths.size(), 7u);
  for (const auto& path : paths) write_file(path / "file", "x");
  // Below the install root the record decides: what it names goes, the user's file stays.
  for (std::size_t i = 0; i < 3; ++i) {
    // Only the first three paths lie below the install root and need a record; the four under
    // Codex's folder are removed without one.
    record_placed_file(home.layout.install_root, paths[i] / "file");
  }
  write_file(paths[0] / "mine", "x");
  write_file(codex_home / "plugins" / "cache" / "other" / "keep", "x");
  ConfigLogFixture f;
  remove_codex_plugin_files(home.layout, false, f.log);
  // Starts at 1 because the first folder still holds the user's `mine` and so must survive; its
  // recorded file is checked on its own.
  for (std::size_t i = 1; i < paths.size(); ++i) EXPECT_FALSE(fs::exists(paths[i])) << paths[i];
  EXPECT_FALSE(fs::exists(paths[0] / "file"));
  EXPECT_TRUE(fs::exists(paths[0] / "mine"));
  EXPECT_EQ(paths[6], codex_home / "plugins" / "cache" / "tamrel-quarn");
  EXPECT_TRUE(fs::exists(codex_home / "plugins" / "cache" / "other" / "keep"));
}

}  // namespace
}  // namespace tamrel
