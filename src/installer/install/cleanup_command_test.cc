/*
 * Each cleanup test builds an installation in a temporary home, changes the one thing it is about,
 * runs the cleanup and then compares log lines, thrown messages and the files left on disk.
 * InstalledHome is the shared starting point: it writes program files, records some of them as
 * placed, writes the user's own configuration and lets the real install functions add their
 * entries to it. Changes a test makes afterwards therefore count as made after the install. The
 * smaller tests call the PATH removal, the residual entry check and the record reader directly
 * with tables of inputs.
 */
#include "installer/install/cleanup_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "installer/config/codex_config.h"
#include "installer/config/mcp_config_entries.h"
#include "installer/core/installer_entry.h"
#include "installer/core/placement_record.h"
#include "installer/providers/user_path.h"
#include "platform/desktop.h"
#include "platform/testing/platform_overrides.h"
#include "support/immutable_file.h"
#include "support/install_payload.h"
#include "support/installer_config_fixtures.h"
#include "support/named_process.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedElevation;
using platform::testing::ScopedProcessTable;
using testing::ConfigLogFixture;
using testing::FixtureHome;
using testing::message_of;
using testing::NamedProcess;
using testing::read_file;
using testing::ScopedImmutable;
using testing::write_file;

// Written before the install functions run and compared byte for byte after the cleanup, so a
// change of spacing or a lost final newline fails the tests too.
const std::string kClaudeOwnText = "{\n  \"numStartups\": 3\n}\n";

// A fixture home with everything an installation leaves: the install root's owned entries and
// logs, the PATH entry, the MCP entries, the Codex tables and a bridge extension folder.
struct InstalledHome {
  // Must stay the first member: the paths and arguments below are initialised from it in
  // declaration order, and the home is destroyed after everything that uses it.
  FixtureHome home;
  ScopedProcessTable own_children_only;
  fs::path root = home.dir / "install";
  fs::path bin = root / "bin";
  fs::path logs = root / "logs";
  fs::path extensions = home.home / ".vscode" / "extensions";
  // Names the root explicitly. Without the option the command falls back to the state folder in
  // the user's home, which the test of an install without a record relies on.
  Arguments args{"cleanup", "--install-root", root.string()};

  // The order matters. Program files exist before they are recorded, and the user's configuration
  // files exist before the install functions run, so those have to merge into text that is already
  // there.
  InstalledHome() {
    write_file(bin / "tamrel", "program");
    write_file(bin / "tamrel-tester", "tester");
    // The registry, status, config and log files are not recorded below. The cleanup still has to
    // take the first three folders, while the log stays.
    for (const char* name : {"registry/agents.tsv", "status/provider-selection-latest.json",
                             "config/a.json", "codex/plugins/tamrel-codex/plugin.json",
                             "manifest.json", "mcp/native-mcp.txt", "logs/earlier.log"}) {
      write_file(root / name, "x");
    }
    // Recorded after the files are written, because a record line carries the size and SHA-256 of
    // the content. A later edit then no longer matches, and the cleanup treats the file as the
    // user's.
    for (const char* placed :
         {"bin/tamrel", "bin/tamrel-tester", "codex/plugins/tamrel-codex/plugin.json",
          "manifest.json", "mcp/native-mcp.txt"}) {
      record_placed_file(root, root / placed);
    }
    write_file(home.home / ".claude.json", kClaudeOwnText);
    write_file(home.home / ".codex" / "config.toml", "model = \"o3\"\n");
    // The user's "mine" entry shares the file with the entries added below, so the cleanup has to
    // cut out single entries and cannot delete the file.
    write_file(vscode_mcp(), R"({"servers": {"mine": {"command": "m"}}})");
    write_file(extensions / "tamrel.tamrel-vscode-copilot-bridge-0.1.0" / "package.json", "{}");
    write_file(extensions / "someone.else-1.0.0" / "package.json", "{}");
    // The install lines go to a log of their own, so the log a test opens later holds the lines of
    // the cleanup alone.
    ConfigLogFixture f;
    update_user_path(bin, f.log);
    install_claude_mcp(bin / "tamrel", f.log);
    install_vscode_copilot_mcp(bin / "tamrel", f.log);
    install_vscode_native_mcp(bin / "tamrel", f.log);
    install_antigravity_mcp(bin / "tamrel", f.log);
    install_codex_direct_mcp(bin / "tamrel", f.log);
  }
  fs::path vscode_mcp() const { return home.home / ".config" / "Code" / "User" / "mcp.json"; }
};

// Compares the whole line; text before or after the expected words makes it fail.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// For lines that end in a reason from the system, whose wording the tests leave open. Searching
// backwards from position 0 can match at the start of the line alone, so this is a prefix test.
bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

TEST(CleanupCommand, TakesAnInstallationApartAndProvesIt) {
  InstalledHome h;
  write_file(h.root / "notes.bak", "left unless elevated");
  // Pins the answer to the elevation question, so the test gives the same result whether or not
  // root runs it.
  ScopedElevation not_elevated(false);
  ConfigLogFixture f;
  EXPECT_EQ(run_cleanup_command(h.args, f.log), 0);
  const auto lines = f.lines();
  for (const char* line :
       {"Tamrel aggressive cleanup begin.",
        "cursor_cleanup_skipped reason=default_global_cleanup_never_touches_cursor",
        "vscode_cleanup_restore_contract status=not_owned reason=journal_absent",
        "cleanup skipped: not running as root.", "cleanup_contract_verified status=clean",
        "Tamrel aggressive cleanup completed."}) {
    EXPECT_TRUE(has_line(lines, line)) << line;
  }
  EXPECT_TRUE(has_line(lines, "Removed user PATH entry: " + h.bin.string()));
  // The install folder was the sole PATH entry, so removing it leaves nothing to store and the
  // file itself goes.
  EXPECT_FALSE(fs::exists(platform::user_path_file()));
  for (const char* owned :
       {"bin", "mcp", "registry", "status", "config", "codex", "manifest.json"}) {
    EXPECT_FALSE(fs::exists(h.root / owned)) << owned;
  }
  EXPECT_TRUE(fs::exists(h.logs / "earlier.log"));
  EXPECT_TRUE(fs::exists(h.root / "notes.bak"));
  EXPECT_EQ(read_file(h.home.home / ".claude.json"), kClaudeOwnText);
  EXPECT_EQ(read_file(h.home.home / ".codex" / "config.toml"), "model = \"o3\"\n");
  // The file is back to its exact one-line form, although two install functions added entries to
  // it.
  EXPECT_EQ(read_file(h.vscode_mcp()), R"({"servers": {"mine": {"command": "m"}}})");
  EXPECT_FALSE(fs::exists(h.extensions / "tamrel.tamrel-vscode-copilot-bridge-0.1.0"));
  EXPECT_TRUE(fs::exists(h.extensions / "someone.else-1.0.0"));

  // Everything is gone already: a second run finds nothing and still verifies (once the root
  // holds nothing of the user's, it is no longer anybody's in particular).
  fs::remove_all(h.logs);
  fs::remove(h.root / "notes.bak");
  ConfigLogFixture again;
  EXPECT_EQ(run_cleanup_command(h.args, again.log), 0);
  EXPECT_TRUE(has_line(again.lines(), "User PATH did not contain: " + h.bin.string()));
}

// Elevated, the sweep takes the installer's own leftovers; a backup-like name the installer
// never placed is the user's, however it is spelt.
TEST(CleanupCommand, ElevatedRunsSweepBackupLeftoversButNotTheUsersBackups) {
  InstalledHome h;
  // A temporary file of the installer: the final name, ".tmp." and 32 hexadecimal digits. It is
  // not in the placement record, so the name alone identifies it.
  const fs::path leftover = h.root / "manifest.json.tmp.0123456789abcdef0123456789abcdef";
  write_file(leftover, "cut short");
  // Has the word tamrel and a backup suffix in its name but no placement behind it, so the sweep
  // must report it and leave it.
  const fs::path own_backup = h.root / "logs" / "workbench.js.tamrel-backup-1";
  write_file(own_backup, "mine");
  write_file(h.root / "logs" / "notes.bak", "mine");
  ScopedElevation elevated(true);
  ConfigLogFixture f;
  EXPECT_EQ(run_cleanup_command(h.args, f.log), 0);
  const auto lines = f.lines();
  EXPECT_TRUE(has_line(lines, "Removed forbidden backup artifact: " + leftover.string()));
  // The count is 1 although notes.bak stays as well: this line lists the file whose name resembles
  // the installer's own backups and passes over the plain .bak file.
  EXPECT_TRUE(has_line(lines, "Kept 1 file(s) in " + h.root.string() +
                                  " that the installer did not place: "
                                  "logs/workbench.js.tamrel-backup-1"));
  EXPECT_FALSE(has_line(lines, "cleanup skipped: not running as root."));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read_file(own_backup), "mine");
  EXPECT_EQ(read_file(h.root / "logs" / "notes.bak"), "mine");
}

// The user's script in "bin" and a running agent's session file in "mcp" stay, with their
// folders; everything the installer placed there goes, and the cleanup verifies.
TEST(CleanupCommand, AnOwnedFolderWithOthersFilesKeepsThem) {
  InstalledHome h;
  write_file(h.bin / "my-script.sh", "#!/bin/sh\n");
  // Leftovers of a replaced program and of an interrupted copy. Neither is recorded, yet both must
  // go by the shape of their names, or they would keep the folder from emptying.
  write_file(h.bin / "retired-runtime" / "tamrel-0123456789abcdef0123456789abcdef.retired", "old");
  write_file(h.bin / "tamrel.tmp.0123456789abcdef0123456789abcdef", "cut short");
  // The suffix "1" is not the 32 hexadecimal digits of the folder written further down, so this
  // folder counts as somebody else's and is kept while that one goes.
  write_file(h.root / "mcp" / "opencode-cli-1" / "config.json", "{}");
  // What Tamrel's own runs write there goes by its pattern.
  write_file(h.root / "mcp" / "claude-code-cli-s1.json", "{}");
  write_file(h.root / "mcp" / "claude-code-cli-s1.ready.json", "{}");
  write_file(h.root / "mcp" / "copilot-cli-s2.json", "{}");
  write_file(h.root / "mcp" / "opencode-cli-0123456789abcdef0123456789abcdef" / "opencode.json",
             "{}");
  // A placed file the user changed since is theirs now.
  write_file(h.root / "codex" / "plugins" / "tamrel-codex" / "plugin.json", "edited");
  ConfigLogFixture f;
  EXPECT_EQ(run_cleanup_command(h.args, f.log), 0);
  const auto lines = f.lines();
  EXPECT_TRUE(has_line(lines, "cleanup kept " + h.bin.string() +
                                  " with files the installer did not place: my-script.sh"));
  EXPECT_TRUE(has_line(lines, "cleanup kept " + (h.root / "mcp").string() +
                                  " with files the installer did not place: opencode-cli-1"));
  EXPECT_TRUE(has_line(lines, "cleanup_contract_verified status=clean"));
  // Collects files and skips folders, so an empty folder left behind would not show up in this
  // list.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(h.root)) {
    if (!entry.is_directory()) left.push_back(fs::relative(entry.path(), h.root).string());
  }
  // Directory iteration has no defined order; sorting makes the comparison with the fixed list
  // below stable.
  std::sort(left.begin(), left.end());
  EXPECT_TRUE(has_line(lines, "cleanup kept " +
                                  (h.root / "codex/plugins/tamrel-codex/plugin.json").string() +
                                  ": changed since the installer placed it"));
  // The full list is compared, so any further survivor fails the test. It also shows that the
  // placement record, which lies in the root as well, is gone after a verified run.
  EXPECT_EQ(left,
            (std::vector<std::string>{"bin/my-script.sh", "codex/plugins/tamrel-codex/plugin.json",
                                      "logs/earlier.log", "mcp/opencode-cli-1/config.json"}));
}

// Entries are compared as whole folder names with letter case ignored. Empty entries are dropped
// when a match causes a rewrite; without a match the stored text stays exactly as it was.
TEST(UserPathEntryRemoval, EveryFormOfTheFolderAndTheEmptyEntriesGo) {
  FixtureHome home;
  const fs::path bin = home.dir / "install" / "bin";
  std::string upper = bin.string();
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // the value afterwards
    std::string line;
  };
  // In the first case "/a::BIN:UPPER:/b" splits into five entries; the empty one and both
  // spellings of the folder go, which leaves "/a:/b". In the third case nothing matches, so
  // "/a::/b" keeps its empty entry.
  const Case cases[] = {
      {"both forms and the empty entry", "/a::" + bin.string() + ":" + upper + ":/b", "/a:/b",
       "Removed user PATH entry: " + bin.string()},
      {"a trailing slash is another folder", "/a:" + bin.string() + "/", "/a:" + bin.string() + "/",
       "User PATH did not contain: " + bin.string()},
      {"not there: empty entries stay", "/a::/b", "/a::/b",
       "User PATH did not contain: " + bin.string()},
      {"only entry: the file goes", bin.string(), "", "Removed user PATH entry: " + bin.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_user_path(c.before);
    ConfigLogFixture f;
    // The folder is passed with a trailing "." while the expected log line has none, so the
    // function must normalise its argument before it compares and logs.
    remove_user_path_entry(bin / ".", f.log);
    EXPECT_EQ(read_user_path(), c.after);
    EXPECT_EQ(f.lines(), std::vector<std::string>{c.line});
  }
  // Checks the state after the last case: an empty result removes the file instead of leaving an
  // empty one. Keep that case last in the table.
  EXPECT_FALSE(fs::exists(platform::user_path_file()));
}

TEST(CleanupVerification, ResidualMcpEntries) {
  testing::TempDir dir;
  const fs::path file = dir / "mcp.json";
  const fs::path program = dir / "install" / "bin" / "tamrel";
  const std::vector<std::string> names = {"tamrel", "quarn"};
  // An entry counts as owned by the program it runs as well as by its name. The case with "-dev"
  // appended to the same path shows that a command which merely begins with the program's path is
  // not a match.
  const std::string ours = R"({"command": ")" + program.string() + R"(", "args": ["mcp-server"]})";
  const std::string unreadable =
      "cleanup verification could not read MCP config " + file.string() + ": ";
  struct Case {
    const char* name;
    // Keeps "no file" apart from a file with blank text; both pass, but along different paths.
    std::optional<std::string> text;  // none: no file
    std::string error;
  };
  const Case cases[] = {
      {"no file", std::nullopt, ""},
      {"blank", "  \n", ""},
      {"other entries and other letter case", R"({"mcpServers":{"Tamrel":{},"mine":{}}})", ""},
      {"owned name under another root member", R"({"servers":{"tamrel":{}}})", ""},
      {"owned entry", R"({"mcpServers":{"mine":{},"quarn":)" + ours + "}}",
       "cleanup verification found residual MCP entry 'quarn' in " + file.string()},
      {"the user's own entry of an owned name",
       R"({"mcpServers":{"quarn":{"command": ")" + program.string() +
           R"(-dev", "args": ["mcp-server"]}}})",
       ""},
      {"comments and a trailing comma", "{// mine\n\"mcpServers\": {\"tamrel\": " + ours + ",},}",
       "cleanup verification found residual MCP entry 'tamrel' in " + file.string()},
      {"root member that is no object", R"({"mcpServers":[]})",
       unreadable + "JSON root is not an object"},
      {"not JSON", "{\"mcpServers\":", unreadable + "JSON object did not terminate"},
      {"a comment alone", "// nothing here yet\n", unreadable + "JSON root is not an object"},
      {"link loop", std::nullopt, unreadable + "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left. On a symbolic link this takes the link and not its
    // target, and a missing file is no error, so the first case passes through here as well.
    fs::remove(file);
    if (c.text) write_file(file, *c.text);
    // A link to itself cannot be expressed as file text, so this case is picked by its name;
    // renaming it in the table would turn it into a second "no file" case.
    if (std::string(c.name) == "link loop") fs::create_symlink(file, file);
    EXPECT_EQ(
        message_of([&] { verify_no_residual_mcp_entries(file, "mcpServers", names, program); }),
        c.error.empty() ? "(nothing raised)" : c.error);
  }
}

// A file the installer never wrote that cannot be read is a warning line of the final check;
// one it wrote fails the cleanup with the file's name and the reason.
TEST(CleanupCommand, AnUnreadableFileFailsOnlyWhenTheInstallerWroteIt) {
  {
    // The inner block ends this home before the second one is built, so the two do not overlap.
    InstalledHome h;
    const fs::path legacy = h.home.home / ".gemini" / "antigravity" / "mcp_config.json";
    // A comment alone is not blank and holds no JSON object, so the check cannot tell whether an
    // owned entry is in there.
    write_file(legacy, "// mine\n");
    ConfigLogFixture f;
    EXPECT_EQ(run_cleanup_command(h.args, f.log), 0);
    const auto lines = f.lines();
    EXPECT_TRUE(has_line(lines, "cleanup warning: cleanup verification could not read MCP config " +
                                    legacy.string() +
                                    ": JSON root is not an object (the installer never wrote it)"));
    EXPECT_TRUE(has_line(lines, "cleanup_contract_verified status=clean"));
    EXPECT_EQ(read_file(legacy), "// mine\n");
  }
  InstalledHome h;
  const fs::path claude = h.home.home / ".claude.json";
  // Cuts the file short after the install has written its entry. The cleanup can then neither edit
  // the file nor prove that the entry is gone.
  write_file(claude, "{\"mcpServers\": ");
  ConfigLogFixture f;
  EXPECT_EQ(message_of([&] { run_cleanup_command(h.args, f.log); }),
            "cleanup verification could not read MCP config " + claude.string() +
                ": JSON object did not terminate");
  // Even on failure the unreadable text is left for the user exactly as it was.
  EXPECT_EQ(read_file(claude), "{\"mcpServers\": ");
}

// Through the entry, as the package runs it: a locked MCP file keeps its owned entry, the
// cleanup only warns while editing it, and the verification ends the command with exit 1.
TEST(CleanupCommand, OwnedEntryLeftBehindFailsTheCommand) {
  InstalledHome h;
  // Locked after the fixture has installed its entries, so the file holds owned entries that the
  // cleanup is unable to take out.
  ScopedImmutable locked(h.vscode_mcp());
  if (!locked.supported()) GTEST_SKIP() << "immutable files are not available here";
  ScopedElevation not_elevated(false);
  // Lies outside the install root, so the logs read below are not among the files the cleanup
  // works on.
  const fs::path logs = h.home.dir / "helper-logs";
  Arguments args = h.args;
  args.insert(args.end(), {"--log-dir", logs.string(), "--noninteractive"});
  testing::CapturedStdout quiet;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_installer(args, installer_command_table()), 1);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("FATAL: cleanup verification found residual MCP entry "
                        "'tamrel-vscode-copilot' in " +
                        h.vscode_mcp().string()),
            std::string::npos)
      << errors;
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(logs)) {
    // The failure has a helper log of its own ("...-fatal-cleanup.log").
    const std::string name = entry.path().filename().string();
    // Both log names end in "-cleanup.log", so the second condition is needed to pick the log of
    // the run itself and not the one written for the failure.
    if (name.ends_with("-cleanup.log") && name.find("-fatal-") == std::string::npos) {
      lines = testing::helper_log_texts(entry.path());
    }
  }
  EXPECT_TRUE(has_line_starting(
      lines, "cleanup warning: could not edit MCP config " + h.vscode_mcp().string()));
  // The completion line comes after the verification, so its absence shows that the command
  // stopped there.
  EXPECT_FALSE(has_line(lines, "Tamrel aggressive cleanup completed."));
}

// Only the installed program is closed: a `tamrel` running from another folder (a developer's
// build, another installation) survives the cleanup.
TEST(CleanupCommand, ClosesOnlyTheProgramRunningFromTheInstallBin) {
  InstalledHome h;
  // The fixture put a plain text file at this path; it makes room for the process that has to run
  // from there.
  fs::remove(h.bin / "tamrel");
  NamedProcess installed(h.bin / "tamrel");
  NamedProcess elsewhere(h.home.dir / "src" / "build" / "tamrel");
  ConfigLogFixture f;
  EXPECT_EQ(run_cleanup_command(h.args, f.log), 0);
  // 128 + 15 = 143 is the usual exit status for a process ended by signal 15, SIGTERM: the program
  // was asked to end and not killed outright.
  EXPECT_EQ(installed.wait_for_end(5000), 128 + 15);
  // No waiting is needed, since the cleanup has already returned; -1 means that the process is
  // still running.
  EXPECT_EQ(elsewhere.wait_for_end(0), -1);
}

// The user's own files, met by a real install: the cleanup gives each back byte for byte, with
// the user's own "tamrel" entries and Codex tables where they were.
TEST(CleanupCommand, GivesBackTheUsersFilesByteForByte) {
  InstalledHome h;
  // Uses the owned name "tamrel" but runs a program outside the install folder, which makes the
  // entry the user's.
  const std::string own_server =
      R"({"command": "/home/me/dev/tamrel", "args": ["mcp-server", "--host", "dev"]})";
  const fs::path settings = h.home.home / ".claude" / "settings.json";
  // The comment and trailing commas are not strict JSON. Parsing the file and writing it out again
  // would lose them, so the comparison below catches any needless rewrite.
  const std::string settings_text =
      "{\n  // dev build\n  \"mcpServers\": {\n    \"tamrel\": " + own_server + ",\n  },\n}\n";
  write_file(settings, settings_text);
  const fs::path codex = h.home.home / ".codex" / "config.toml";
  // The line that looks like an owned table header is inside a multi-line string, so a search for
  // headers that ignores strings would cut into the user's text. The CRLF line ends must survive
  // as well.
  const std::string codex_text =
      "notes = \"\"\"\r\n[mcp_servers.tamrel]\r\n\"\"\"\r\n[mcp_servers.dev]\r\ncommand = "
      "\"x\"\r\n";
  write_file(codex, codex_text);
  {
    ConfigLogFixture install;
    // Writing the file above threw away the tables the fixture had installed; without this second
    // install there would be nothing for the cleanup to take out.
    install_codex_direct_mcp(h.bin / "tamrel", install.log);
  }
  ConfigLogFixture f;
  EXPECT_EQ(run_cleanup_command(h.args, f.log), 0);
  EXPECT_EQ(read_file(h.home.home / ".claude.json"), kClaudeOwnText);
  EXPECT_EQ(read_file(settings), settings_text);
  EXPECT_EQ(read_file(codex), codex_text);
  // The fixture wrote no user text here, so there is nothing to give back and the whole file must
  // be gone.
  EXPECT_FALSE(fs::exists(h.home.home / ".gemini" / "config" / "mcp_config.json"));
}

// The final check tolerates a leftover in the config folder, where the failed removal is just a
// warning, but not a placed program that is still in bin.
TEST(CleanupCommand, ConfigThatStaysWarnsButBinThatStaysFails) {
  {
    InstalledHome h;
    ScopedImmutable locked(h.root / "config" / "a.json");
    if (!locked.supported()) GTEST_SKIP() << "immutable files are not available here";
    ConfigLogFixture f;
    EXPECT_EQ(run_cleanup_command(h.args, f.log), 0);
    const auto lines = f.lines();
    EXPECT_TRUE(has_line_starting(
        lines, "cleanup warning: could not remove path: " + (h.root / "config").string() + ": "));
    EXPECT_TRUE(has_line(lines, "cleanup_contract_verified status=clean"));
  }
  InstalledHome h;
  // Removed beforehand so that the tester is the one program left and the error, which names the
  // first residue found, has a known path.
  fs::remove(h.bin / "tamrel");
  // Needs no support check of its own: where immutable files are unavailable, the skip above has
  // already returned from the whole test.
  ScopedImmutable locked(h.bin / "tamrel-tester");
  ConfigLogFixture f;
  EXPECT_EQ(
      message_of([&] { run_cleanup_command(h.args, f.log); }),
      "cleanup verification found residual owned path: " + (h.bin / "tamrel-tester").string());
  EXPECT_TRUE(has_line_starting(f.lines(), "cleanup warning: could not remove path: " +
                                               (h.bin / "tamrel-tester").string() + ": "));
}

// A state root installed before the installer kept its record: the programs the installed
// manifest vouches for go with it; a program it does not vouch for is left.
// A record line the installer never writes is refused at once with its line number, by the
// reader and by every command; cleanup then takes only what the installed manifest vouches for,
// keeps the record for the user to mend, and ends. No walk over a damaged path's parents may
// pass the root: an absolute path made the cleanup spin for ever.
TEST(CleanupCommand, ADamagedRecordIsRefusedAndNothingItNamesGoes) {
  // The reason text is the reader's wording and depends on the path alone. In the byte cases the
  // letter "m" ends the hexadecimal escape; a following character from a to f or a digit would be
  // read as part of it.
  const struct {
    std::string name;
    std::string path;
    std::string why;
    // As root the cleanup also sweeps backup leftovers, which know placements by the record.
    bool elevated = false;
  } cases[] = {
      {"absolute", "/abs/path", "an absolute path"},
      {"absolute, as root", "/abs/path", "an absolute path", true},
      {"empty", "", "an empty path"},
      {"parent", "..", "a . or .. element in its path"},
      {"parent below", "bin/../../x", "a . or .. element in its path"},
      {"current", "./x", "a . or .. element in its path"},
      {"empty element", "a//b", "an empty element in its path"},
      {"trailing slash", "bin/", "an empty element in its path"},
      {"control byte", "bin/ta\x01mrel", "a control byte in its path"},
      {"carriage return", "bin/tamrel\r", "a control byte in its path"},
      {"a byte never written", "bin/t\xc3\xa4mrel",
       "a byte the installer never writes in its path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledHome h;
    // A file outside the root whose bytes the damaged line names: never the cleanup's to take.
    const fs::path outside = h.home.dir / "abs" / "path";
    // Size and hash in the damaged line are taken from this file, so they match. The form of the
    // path is the one thing that can stop the cleanup from taking it.
    write_file(outside, "program");
    const fs::path record = h.root / kPlacementRecordPath;
    std::string text = read_file(record);
    // One newline ends each line, so the count is the number of lines and the appended one is that
    // number plus 1.
    const std::size_t lines_before =
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // The 7 is the length of "program". The absolute cases put in the real path of the outside
    // file instead of the path from the table, so that following it would hit an existing file.
    const std::string line = "file\t7\t" + testing::file_sha256_text(outside) + "\t" +
                             (c.name.starts_with("absolute") ? outside.string() : c.path);
    text += line + "\n";
    write_file(record, text);
    // Ends before the quoted line content, which is why the checks below compare just the
    // beginning.
    const std::string damaged = "could not read the installer's record " + record.string() +
                                ": line " + std::to_string(lines_before + 1) +
                                " is damaged: " + c.why + ": ";
    EXPECT_TRUE(message_of([&] { (void)read_placement_record(h.root); }).starts_with(damaged))
        << message_of([&] { (void)read_placement_record(h.root); });
    // The root is still the one the record was written for.
    EXPECT_TRUE(holds_placement_record_for(h.root));

    // With elevation the backup sweep runs too and consults the same record, which gives the
    // warning one more chance to appear twice.
    ScopedElevation elevation(c.elevated);
    ConfigLogFixture f;
    const std::string message = message_of([&] { run_cleanup_command(h.args, f.log); });
    EXPECT_EQ(message, "cleanup kept the installer's record " + record.string() + ": line " +
                           std::to_string(lines_before + 1) +
                           " of it is damaged, so of the install root it removed only what the "
                           "installed manifest vouches for. Mend or remove that line (the cleanup "
                           "warning in the helper log says what is wrong), then run the cleanup "
                           "again.");
    // Said once, though several steps go by the record.
    const std::vector<std::string> lines = f.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.find(" is damaged: ") != std::string::npos;
                            }),
              1)
        << join_strings(lines, "\n");
    EXPECT_TRUE(has_line_starting(lines, "cleanup warning: " + damaged)) << c.name;
    // The record proves nothing now, and the manifest vouches for no program: every placed file
    // stays, and so do the record and the file outside.
    for (const char* placed : {"bin/tamrel", "bin/tamrel-tester", "manifest.json",
                               "mcp/native-mcp.txt", "codex/plugins/tamrel-codex/plugin.json"}) {
      EXPECT_TRUE(fs::exists(h.root / placed)) << placed;
    }
    // The record must keep its exact text, since the message asks the user to mend the named line.
    EXPECT_EQ(read_file(record), text);
    EXPECT_EQ(read_file(outside), "program");
  }
}

// Lines of another kind, or fields the writer never writes, are damaged lines too.
TEST(CleanupCommand, EveryLineTheWriterNeverWritesIsDamaged) {
  // Sixty-four lowercase digits, the form the reader accepts; the same length in capitals is among
  // the damaged lines.
  const std::string sha(64, 'a');
  const std::string temp = "tamrel.tmp." + std::string(32, 'b');
  // The lines fail in turn for a missing path, a size that is no number, a short hash, a hash in
  // capitals, another root, a relative root and an unknown kind. The pending lines fail for a
  // missing temporary name, one made for another program and one that leads out of the folder.
  for (const std::string& line : std::vector<std::string>{
           "file\t7\t" + sha, "file\tseven\t" + sha + "\tbin/tamrel", "file\t7\tABC\tbin/tamrel",
           "file\t7\t" + std::string(64, 'A') + "\tbin/tamrel", "root\t/another/root",
           "root\trelative", "placed\t7\t" + sha + "\tbin/tamrel",
           "pending\t7\t" + sha + "\tbin/tamrel",
           "pending\t7\t" + sha + "\tbin/tamrel\tother.tmp." + std::string(32, 'b'),
           "pending\t7\t" + sha + "\tbin/tamrel\t../" + temp}) {
    SCOPED_TRACE(line);
    testing::TempDir root;
    write_file(root / kPlacementRecordPath,
               "# header\nroot\t" + root.path().string() + "\n" + line + "\n");
    const std::string message = message_of([&] { (void)read_placement_record(root.path()); });
    EXPECT_NE(message.find(": line 3 is damaged: "), std::string::npos) << message;
  }
  testing::TempDir root;
  // The counterpart in valid form: a root, a file and a pending line, without the header comment.
  // It shows that the refusals above come from the faulty fields and not from the kinds of line.
  write_file(root / kPlacementRecordPath, "root\t" + root.path().string() + "\nfile\t7\t" + sha +
                                              "\tbin/tamrel\npending\t7\t" + sha +
                                              "\tbin/tamrel\t" + temp + "\n");
  const auto record = read_placement_record(root.path());
  ASSERT_TRUE(record);
  ASSERT_EQ(record->pending.size(), 1u);
  EXPECT_EQ(record->pending[0].temp_name, temp);
  // The nearest folder comes first, so a caller that removes emptied folders meets "a/b" before
  // "a". Absolute paths and paths with ".." give an empty list, so a loop over it has no steps
  // that could leave the root.
  EXPECT_EQ(folders_above("a/b/c"), (std::vector<fs::path>{"a/b", "a"}));
  EXPECT_TRUE(folders_above("/a/b").empty());
  EXPECT_TRUE(folders_above("a/../b").empty());
}

TEST(CleanupCommand, AnEarlierInstallWithoutARecordGivesUpWhatItsManifestVouchesFor) {
  FixtureHome home;
  ScopedProcessTable own_children_only;
  // The root the command uses when no option names one; the call below passes just the command
  // name.
  const fs::path root = home.home / ".local" / "state" / "tamrel";
  write_file(root / "bin" / "tamrel", "program");
  write_file(root / "bin" / "tamrel-tester", "rebuilt by the user");
  // The manifest gives payload names and hashes. The first hash is computed from the installed
  // program and matches; the second does not match the rebuilt tester, so that file is not vouched
  // for.
  write_file(root / "manifest.json",
             testing::artifact_manifest_text(
                 {{"payload/tamrel.exe", testing::file_sha256_text(root / "bin" / "tamrel")},
                  {"payload/tamrel-tester.exe", std::string(64, '0')}}));
  ConfigLogFixture f;
  EXPECT_EQ(run_cleanup_command({"cleanup"}, f.log), 0);
  EXPECT_TRUE(has_line(f.lines(),
                       "cleanup found no record of placed files; taking what the "
                       "installed manifest vouches for: bin/tamrel, manifest.json"));
  EXPECT_FALSE(fs::exists(root / "bin" / "tamrel"));
  EXPECT_FALSE(fs::exists(root / "manifest.json"));
  // Keeping this file is not a failure: without a record or a matching hash it does not count as
  // owned, so the run still returns 0.
  EXPECT_EQ(read_file(root / "bin" / "tamrel-tester"), "rebuilt by the user");
}

}  // namespace
}  // namespace tamrel
