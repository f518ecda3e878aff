// Drives the built `tamrel` program: `tamrel discover` over provider fixture trees, and a send
// to a chat the registry does not know yet.
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

#include "support/discovery_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Runs the built program through the shell inside a temporary folder that stands in for the user's
// home, state and provider folders, then checks the exit code, the standard output and the files
// left behind. The fixture sets the environment before a test body starts, because the child
// process inherits it. A test then plants provider files, calls run() and reads the result as
// plain text or, with --json, as one JSON object a line. Runs within one test share the same
// folder, so a later run sees the registry an earlier one wrote.
struct ProgramRun {
  // The exit code, or -1 when the shell did not end by a normal exit.
  int code;
  std::string out;
};

class DiscoverCommandTest : public ::testing::Test {
 protected:
  DiscoverCommandTest()
      : local_("LOCALAPPDATA", (dir_ / "local").string()),
        home_("HOME", (dir_ / "home").string()),
        profile_("USERPROFILE", std::nullopt),
        app_data_("APPDATA", (dir_ / "roaming").string()),
        codex_("CODEX_HOME", (dir_ / "codex").string()),
        tmp_("TMPDIR", (dir_ / "tmp").string()),
        temp_("TEMP", (dir_ / "tmp").string()),
        exe_("TAMREL_EXE", testing::tamrel_program().string()),
        path_("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"),
        opener_exit_("FAKE_OPENER_EXIT", "2") {
    // TMPDIR and TEMP both name this folder, so it has to exist before the first run.
    fs::create_directories(dir_ / "tmp");
    // Deliveries to Codex rows reach no real opener: the fake one fails at once.
    fs::create_directories(dir_ / "bin");
    // The copy takes the name xdg-open because programs are looked up by name, and PATH lists this
    // folder ahead of /usr/bin.
    fs::copy_file(testing::fixture_program("fake_opener"), dir_ / "bin" / "xdg-open");
  }

  // Each argument is wrapped in single quotes so that spaces survive the shell: "Release Notes"
  // arrives as one argument. Nothing escapes a quote inside an argument, so callers must pass text
  // without single quotes.
  ProgramRun run(const std::vector<std::string>& args) {
    std::string command = "'" + testing::tamrel_program().string() + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    // With empty standard input a read ends at once instead of waiting on the terminal. Standard
    // error goes to a file, which each run overwrites, so `out` holds standard output alone.
    command += " </dev/null 2>'" + (dir_ / "stderr.txt").string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // The loop above has read to end of file, so the child cannot be stuck on a full pipe while
    // pclose waits for it. pclose returns a wait status, not an exit code, hence the macros.
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  // Parsing throws on a line that is not JSON, so stray plain text in --json output fails the
  // test. The newline at the end of the output adds no empty last line.
  std::vector<nlohmann::json> lines_of(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  std::string registry_text() {
    return testing::read_file(dir_ / "local" / "Tamrel" / "registry" / "agents.tsv");
  }

  // Plants one session whose folder name is also its id. The empty `copilot` file gets the execute
  // permission so that a PATH lookup can take it for an installed program; a second call just
  // writes it again.
  void copilot_session(const std::string& folder, const std::string& name) {
    fs::create_directories(dir_ / "work");
    write_file(dir_ / "home" / ".copilot" / "session-state" / folder / "workspace.yaml",
               "id: " + folder + "\nname: " + name +
                   "\nclient_name: cli\ncwd: " + (dir_ / "work").string() + "\n");
    write_file(dir_ / "bin" / "copilot", "");
    fs::permissions(dir_ / "bin" / "copilot", fs::perms::owner_all);
  }

  // Must stay ahead of the ScopedEnv members: members are constructed in declaration order, and
  // their initializers build paths from this one.
  TempDir dir_;
  ScopedEnv local_, home_, profile_, app_data_, codex_, tmp_, temp_, exe_, path_, opener_exit_;
};

TEST_F(DiscoverCommandTest, ScopesAndExitCodes) {
  ProgramRun none = run({"discover"});
  EXPECT_EQ(none.code, 1);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(none.out.rfind("usage:", 0), 0u);

  // The scope is normalised before it is looked up: the hyphen typed here comes back as an
  // underscore in the message. "Codex-CLI" below shows that case is folded too.
  ProgramRun unknown = run({"discover", "unknown-thing"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "Discovery failed: unknown provider scope: unknown_thing\n");

  ProgramRun remote = run({"discover", "remote", "--json", "--node", "x"});
  EXPECT_EQ(remote.code, 2);
  EXPECT_EQ(remote.out,
            "{\"type\":\"discovery_summary\",\"provider\":\"remote\",\"node_id\":\"excluded\","
            "\"rows_found\":0,\"evidence_only_matches\":0,\"enrolled\":0,\"updated\":0,"
            "\"skipped\":0,\"issues\":\"Remote discovery is out of scope for this local-provider "
            "remediation build.\"}\n");

  ProgramRun codex_cli = run({"discover", "Codex-CLI"});
  EXPECT_EQ(codex_cli.code, 0);
  EXPECT_EQ(codex_cli.out,
            "Discovery complete.\nProvider: codex_cli\nNode: local\nRows found: 0\n"
            "Rows enrolled: 0\nRows updated: 0\nRows skipped: 0\n"
            "Issues: no known Codex state_5.sqlite path exists\nRegistry: " +
                (dir_ / "local" / "Tamrel" / "registry" / "agents.tsv").string() + "\n");

  // With no provider data planted, the output is one summary for each provider and no agent rows.
  // Remote is excluded here as well, but that does not change the exit code: asked for alone it
  // gives 2, within "all" it gives 0.
  ProgramRun all = run({"discover", "ALL", "--json"});
  EXPECT_EQ(all.code, 0);
  auto lines = lines_of(all.out);
  ASSERT_EQ(lines.size(), 13u);
  std::vector<std::string> providers;
  for (const auto& line : lines) providers.push_back(line["provider"]);
  EXPECT_EQ(providers, (std::vector<std::string>{
                           "codex", "codex_cli", "vscode_native", "vscode_copilot_backed",
                           "copilot_cli", "antigravity", "antigravity_cli", "cursor", "cursor_cli",
                           "claude_code_cli", "opencode_cli", "a2a", "remote"}));
  EXPECT_EQ(lines.back()["issues"], "Remote discovery excluded from local all-provider discovery.");
}

TEST_F(DiscoverCommandTest, CopilotCliRowsAreMergedAndPrinted) {
  copilot_session("s1", "Build Chat");
  copilot_session("s2", "Docs Chat");
  // The name filter ignores case: "build chat" finds "Build Chat" and drops "Docs Chat". That
  // leaves one row and the summary, two lines in all, and rows_found counts after filtering.
  ProgramRun first = run({"discover", "copilot-cli", "--json", "--name", "build chat"});
  EXPECT_EQ(first.code, 0);
  auto lines = lines_of(first.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["type"], "discovered_agent");
  EXPECT_EQ(lines[0]["provider_session_id"], "copilot_cli:session:s1");
  // What a send will do: the row is not sendable, and why.
  EXPECT_EQ(lines[0]["sendable"], false);
  // The conversion to a string is needed because find on a JSON value looks for a key, not for
  // text.
  EXPECT_NE(lines[0]["last_error"].get<std::string>().find("no enrollment proof"),
            std::string::npos);
  EXPECT_EQ(lines[1]["rows_found"], 1);
  // A Copilot CLI row proves no enrollment, so the merge does not enrol it.
  EXPECT_EQ(lines[1]["skipped"], 1);
  EXPECT_EQ(registry_text().find("copilot_cli:session:s1"), std::string::npos);
}

TEST_F(DiscoverCommandTest, VsCodeNativeChatIsEnrolledThenRemovedWhenGone) {
  // The chats lie under the folder APPDATA names, in the layout VS Code uses for its workspaces.
  fs::path chats = dir_ / "roaming" / "Code" / "User" / "workspaceStorage" / "w1" / "chatSessions";
  write_file(chats / "n1.jsonl", "{\"sessionId\":\"n1\",\"customTitle\":\"Native One\"}\n");
  write_file(chats / "n2.jsonl", "{\"sessionId\":\"n2\",\"customTitle\":\"Native Two\"}\n");
  ProgramRun first = run({"discover", "vscode-native"});
  EXPECT_EQ(first.code, 0);
  EXPECT_NE(first.out.find("Rows enrolled: 2\n"), std::string::npos) << first.out;
  fs::remove(chats / "n2.jsonl");
  // This run starts from the registry the first one left: n1 is still on disk and counts as
  // updated, while n2 has lost its file and its row is removed.
  ProgramRun second = run({"discover", "vscode-native", "--json"});
  auto summary = lines_of(second.out).back();
  EXPECT_EQ(summary["updated"], 1);
  EXPECT_EQ(summary["issues"], "removed stale auto-discovered vscode_native registry rows: 1");
  EXPECT_NE(registry_text().find("vscode_native:session:n1"), std::string::npos);
  EXPECT_EQ(registry_text().find("vscode_native:session:n2"), std::string::npos);
}

TEST_F(DiscoverCommandTest, UnregisteredCopilotCliSessionIsNeverAVsCodeChat) {
  copilot_session("s1", "Build Chat");
  // The session folder is shared with VS Code, but the client name marks a command-line session:
  // it is no Copilot-backed chat, and a Copilot CLI row proves no enrollment. The send names
  // the session as the known chat it is.
  ProgramRun send =
      run({"send", "--to", "copilot_cli:session:s1", "--body", "hi", "--from", "tester"});
  EXPECT_EQ(send.code, 1) << send.out;
  EXPECT_NE(send.out.find("target is known but not sendable: copilot CLI session has no "
                          "enrollment proof"),
            std::string::npos)
      << send.out;
  EXPECT_EQ(send.out.find("vscode_copilot_backed"), std::string::npos) << send.out;
  EXPECT_EQ(registry_text().find("copilot_cli:session:s1"), std::string::npos) << registry_text();
  std::string events = testing::read_file(dir_ / "local" / "Tamrel" / "logs" / "events.jsonl");
  EXPECT_NE(events.find("\"stop_reason\":\"no_sendable_target_found\""), std::string::npos);
  // The send gave only the session id. The title stands in workspace.yaml alone, so its presence
  // in the log shows that the session was really looked up.
  EXPECT_NE(events.find("\"target\":\"Build Chat\",\"provider\":\"copilot_cli\""),
            std::string::npos)
      << events;
}

// The thread is addressed by its title, which must lead to its id and to a new registry row. The
// exit code is not checked, since the fake opener makes the delivery itself fail.
TEST_F(DiscoverCommandTest, SendToAnUnregisteredCodexThreadResolvesIt) {
  testing::discovery_sqlite_exec(
      dir_ / "codex" / "state_5.sqlite",
      "create table threads(id text, title text, cwd text, archived integer, updated_at "
      "integer, updated_at_ms integer, source text, thread_source text);"
      "insert into threads values('th-1','Release Notes','/w',0,1,2,'cli','user');");
  // The pinned id has to equal the id of the row inserted above.
  write_file(dir_ / "codex" / ".codex-global-state.json", "{\"pinned-thread-ids\":[\"th-1\"]}");
  ProgramRun send = run({"send", "--to", "Release Notes", "--body", "hi", "--from", "tester"});
  EXPECT_NE(send.out.find("Delivery state: accepted_by_tamrel"), std::string::npos) << send.out;
  EXPECT_NE(registry_text().find("codex-thread:th-1"), std::string::npos);
}

}  // namespace
}  // namespace tamrel
