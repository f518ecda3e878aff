// Drives the built `tamrel` program against the Codex fakes: the fake `codex` for "codex_cli"
// agents, and the desktop app as a server thread of this test for "codex" agents.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "foundation/process_run.h"
#include "providers/codex_cursor/codex_desktop_ipc.h"
#include "registry/agents_tsv.h"
#include "registry/builtin_mailbox.h"
#include "registry/registry_transaction.h"
#include "support/codex_fixtures.h"
#include "support/discovery_fixtures.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;
using Json = nlohmann::json;

// Each `expect` takes one line from the program and each `send` answers it. The second `expect`
// has no answer after it. By the order that CliCreateAndRenameGoThroughTheAppServer checks, id 3
// answers the naming of the thread and id 4 the first turn, so five `expect` steps mean five lines
// written. A change in the number or order of the program's requests has to be matched here and in
// that test's indexes.
constexpr const char* kCreateScript =
    "expect\nsend {\"id\":1,\"result\":{}}\nexpect\n"
    "expect\nsend {\"id\":2,\"result\":{\"thread\":{\"id\":\"th-new\"},\"sessionId\":\"s-1\"}}\n"
    "expect\nsend {\"id\":3,\"result\":{}}\n"
    "expect\nsend {\"id\":4,\"result\":{\"turn\":{\"id\":\"tu-1\"}}}\n"
    "send {\"method\":\"turn/completed\",\"params\":{\"turn\":{\"id\":\"tu-1\","
    "\"status\":\"completed\"}}}\n";

// As the real program: the thread that thread/start names is in Codex's own state at once (an
// app-server thread has the source "vscode"), and the first turn calls Tamrel's send tool
// through the MCP server the run was given, before the create has enrolled the thread.
constexpr const char* kCreateWithFirstTurnCallScript =
    "expect\nsend {\"id\":1,\"result\":{}}\nexpect\n"
    "expect\nsend {\"id\":2,\"result\":{\"thread\":{\"id\":\"th-new\"},\"sessionId\":\"s-1\"}}\n"
    "expect\nsend {\"id\":3,\"result\":{}}\n"
    "expect\nsend {\"id\":4,\"result\":{\"turn\":{\"id\":\"tu-1\"}}}\n"
    "mcp-call {\"name\":\"tamrel_send_message\",\"arguments\":{\"to\":\"Tamrel Mailbox\","
    "\"body\":\"first turn done\"},\"_meta\":{\"x-codex-turn-metadata\":{\"thread_id\":"
    "\"th-new\",\"turn_id\":\"tu-1\"}}}\n"
    "send {\"method\":\"turn/completed\",\"params\":{\"turn\":{\"id\":\"tu-1\","
    "\"status\":\"completed\"}}}\n";

// Three lines are read and two answered: id 1, then one line without a reply, then id 2, which is
// the `thread/name/set` request of a rename.
constexpr const char* kRenameScript =
    "expect\nsend {\"id\":1,\"result\":{}}\nexpect\nexpect\nsend {\"id\":2,\"result\":{}}\n";

// A send state root with the fake `codex` in its bin folder.
class CodexEndToEnd : public ::testing::Test {
 protected:
  CodexEndToEnd()
      : log_("FAKE_CODEX_LOG", (state_.temp() / "codex.log").string()),
        script_("FAKE_CODEX_SCRIPT", (state_.temp() / "script.txt").string()),
        message_("FAKE_CODEX_LAST_MESSAGE", "Done.") {
    testing::install_fake_codex(state_.bin());
  }

  // Runs the built program to its end as a child process. No environment is passed here, so the
  // variables set by the ScopedEnv members are what lead the child to the fake `codex` log, script
  // and home folder.
  BoundedProcessResult tamrel(const std::vector<std::string>& args) {
    return run_process(testing::tamrel_program().string(), args);
  }

  // Reads the whole log again on each call, one JSON value per line. Entries differ in shape: a
  // command-line run has `args` and `stdin`, a line written to the app server is a `stdin_line`,
  // and a tool call's reply is an `mcp_answer`. Callers test for the key before they use it.
  std::vector<Json> codex_runs() const {
    std::vector<Json> runs;
    // No log means that the fake never ran, which DesktopCreateIsRefusedAndStartsNothing relies on
    // to see an empty list.
    if (!fs::exists(state_.temp() / "codex.log")) return runs;
    std::istringstream in(read_file(state_.temp() / "codex.log"));
    for (std::string line; std::getline(in, line);) runs.push_back(Json::parse(line));
    return runs;
  }

  // Loads the registry from disk on each call, because it is other processes that change it. A
  // result is a snapshot, so tests call this again after every command whose effect they check.
  std::vector<AgentRecord> rows_of(const std::string& provider) {
    std::vector<AgentRecord> rows;
    for (const AgentRecord& row :
         load_agents(Registry(state_.root() / "registry" / "agents.tsv"))) {
      if (row.provider == provider) rows.push_back(row);
    }
    return rows;
  }

  // An exit code of 0 from `send` does not show how the delivery ended. Tests wait here for the
  // recorded result before they look at the runs in the fake's log.
  Json delivery_result(const std::string& provider) {
    return testing::wait_for_delivery_result(state_, provider);
  }

  // The command-line runs that resumed this thread.
  std::size_t resumes_of(const std::string& thread) const {
    std::size_t count = 0;
    for (const Json& run : codex_runs()) {
      // Lines exchanged with the app server are logged as `stdin_line`, not `stdin`, so creates
      // and renames do not count as resumes.
      if (!run.contains("stdin")) continue;
      const auto args = run["args"].get<std::vector<std::string>>();
      // The thread id is the last argument but one of a resuming run. The size test comes first
      // because `size() - 2` is unsigned and would wrap round for a shorter list. The conditional
      // covers the whole `&&` expression, so each run adds 1 or 0.
      count += args.size() >= 2 && args[args.size() - 2] == thread ? 1 : 0;
    }
    return count;
  }

  // What Codex keeps of one thread: its row in the state database and its name in the index.
  void write_codex_thread(const std::string& id, const std::string& name) {
    // The table is created only if it is missing, so a second call adds a row to the same
    // database. The source 'vscode' gives the row the same look as a thread of the app server, so
    // the source alone cannot tell the program which kind of thread it is.
    testing::discovery_sqlite_exec(
        codex_home() / "state_5.sqlite",
        "create table if not exists threads(id text, title text, cwd text, archived integer, "
        "updated_at integer, updated_at_ms integer, source text, thread_source text);"
        "insert into threads values('" +
            id + "','first task','" + state_.temp().string() + "',0,1,1700,'vscode','user');");
    // The title in the database is "first task", while the name is kept only in the index. A test
    // that sees the name therefore knows it did not come from the title.
    write_file(codex_home() / "session_index.jsonl",
               "{\"id\":\"" + id + "\",\"thread_name\":\"" + name + "\"}\n");
  }
  fs::path codex_home() const { return state_.temp() / "codex"; }

  // Must stay the first member: members are initialised in the order of their declaration, and
  // every ScopedEnv below takes its path from `state_.temp()`.
  testing::SendStateRoot state_;
  ScopedEnv log_, script_, message_;
  // Has to name the folder that `codex_home()` returns, or the program would not look where
  // `write_codex_thread` writes.
  ScopedEnv codex_home_{"CODEX_HOME", (state_.temp() / "codex").string()};
  ScopedEnv home_{"HOME", state_.temp().string()};
};

TEST_F(CodexEndToEnd, CliSendIsDeliveredByTheResumedRun) {
  testing::add_agents({testing::sendable_agent("Cli Thread", "codex_cli", "th-7")});
  BoundedProcessResult sent =
      tamrel({"send", "--to", "Cli Thread", "--from", "Console", "--body", "resume me"});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  const Json result = delivery_result("codex_cli");
  EXPECT_EQ(result.value("state", ""), "accepted_by_provider") << result.dump();
  const std::vector<Json> runs = codex_runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto args = runs[0]["args"].get<std::vector<std::string>>();
  // Checked before the indexing below, and fatal, so that a short argument list ends the test
  // instead of being read out of range.
  ASSERT_GE(args.size(), 11u);
  EXPECT_EQ(args[args.size() - 2], "th-7");
  // The message travels on standard input and not among the arguments. It is searched for, not
  // compared, so text that the program puts around the body does not matter.
  EXPECT_NE(runs[0]["stdin"].get<std::string>().find("resume me"), std::string::npos);
}

// A body past the 128 KiB a single argument may hold reaches the thread whole, and the worker
// records the provider's result: nothing is left for a sweep to call lost.
TEST_F(CodexEndToEnd, ALargeSendIsRecordedAsDelivered) {
  testing::add_agents({testing::sendable_agent("Cli Thread", "codex_cli", "th-7")});
  // 200 * 1024 is 204800 bytes against the limit of 131072. The closing "end" makes a body that
  // lost its tail fail the search below, which a run of equal letters would show less clearly.
  const std::string body = std::string(200 * 1024, 'y') + "\nend";
  // The body also has to reach `tamrel` itself through standard input, since it would not fit in
  // one of its arguments either.
  BoundedProcessResult sent = run_process_with_input(
      testing::tamrel_program().string(),
      {"send", "--to", "Cli Thread", "--from", "Console", "--stdin"}, {}, {}, body, 60000);
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  const Json result = delivery_result("codex_cli");
  EXPECT_EQ(result.value("state", ""), "accepted_by_provider") << result.dump().substr(0, 2000);
  const std::vector<Json> runs = codex_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0]["stdin"].get<std::string>().find(body), std::string::npos);
  EXPECT_TRUE(
      testing::events_of_type(state_.events(), "delivery_worker_ended_without_result").empty());
}

TEST_F(CodexEndToEnd, ConcurrentSendsToOneThreadTakeTurns) {
  testing::add_agents({testing::sendable_agent("Cli Thread", "codex_cli", "th-7")});
  fs::create_directories(state_.temp() / "writers");
  // Set before the first send, because a process that is already running would not see the change.
  ScopedEnv writers("FAKE_CODEX_WRITERS", (state_.temp() / "writers").string());
  // Long enough that runs started together overlap unless they take turns.
  ScopedEnv sleep("FAKE_CODEX_EXEC_SLEEP_MS", "400");
  for (int i = 0; i < 3; ++i) {
    BoundedProcessResult sent = tamrel(
        {"send", "--to", "Cli Thread", "--from", "Console", "--body", "turn " + std::to_string(i)});
    ASSERT_EQ(sent.exit_code, 0) << sent.output;
  }
  // Filled by the wait below and read after it, so it is declared outside the lambda.
  std::vector<Json> results;
  testing::wait_until([&] {
    // Each poll reads the complete event log again. Without the clear, a poll that finds one
    // result followed by a poll that finds two would add up to three and end the wait early.
    results.clear();
    for (const Json& line :
         testing::events_of_type(state_.events(), "delivery_worker_delivery_result")) {
      if (line.value("provider", "") == "codex_cli") results.push_back(line);
    }
    return results.size() == 3;
  });
  // The wait's own answer is not used. A wait that ran out shows here as a wrong count, before the
  // loop looks at the results.
  ASSERT_EQ(results.size(), 3u);
  for (const Json& result : results) {
    EXPECT_EQ(result.value("state", ""), "accepted_by_provider") << result.dump();
  }
  // Three accepted results and exactly three runs together show that no send was dropped and none
  // was carried out twice.
  EXPECT_EQ(codex_runs().size(), 3u);
}

TEST_F(CodexEndToEnd, CliCreateAndRenameGoThroughTheAppServer) {
  // The script has to be in place before the command starts, since the fake takes its answers from
  // it during the run.
  write_file(state_.temp() / "script.txt", kCreateScript);
  BoundedProcessResult created = tamrel({"create", "--provider", "codex_cli", "--name", "Planner",
                                         "--from", "Console", "--body", "first task"});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  std::vector<AgentRecord> rows = rows_of("codex_cli");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Planner");
  EXPECT_EQ(rows[0].provider_session_id, "th-new");
  std::vector<std::string> sent;
  for (const Json& entry : codex_runs()) {
    if (entry.contains("stdin_line")) sent.push_back(entry["stdin_line"]);
  }
  // One entry for each `expect` in kCreateScript. Index 3 is the naming and index 4 the first
  // turn, so the thread has its name before the first task reaches it.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_NE(
      sent[3].find(R"("method":"thread/name/set","params":{"threadId":"th-new","name":"Planner"})"),
      std::string::npos);
  EXPECT_NE(sent[4].find("first task"), std::string::npos);

  // Drops the create's entries, so that the search below can only find a request which the rename
  // itself sent.
  fs::remove(state_.temp() / "codex.log");
  write_file(
      state_.temp() / "script.txt",
      "expect\nsend {\"id\":1,\"result\":{}}\nexpect\nexpect\nsend {\"id\":2,\"result\":{}}\n");
  BoundedProcessResult renamed = tamrel({"rename", "--agent", "Planner", "--name", "Reviewer"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.output;
  rows = rows_of("codex_cli");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Reviewer");
  // The row records the way the rename took, which tells a rename made through the app server from
  // one made in the registry alone.
  EXPECT_EQ(rows[0].source, "renamed_codex_app_server");
  bool name_set = false;
  for (const Json& entry : codex_runs()) {
    // The comparison is with the complete line, including the id and the order of the keys, and
    // once a line has matched the flag stays true.
    name_set =
        name_set ||
        (entry.contains("stdin_line") &&
         entry["stdin_line"] ==
             R"({"id":2,"method":"thread/name/set","params":{"threadId":"th-new","name":"Reviewer"}})");
  }
  EXPECT_TRUE(name_set);
}

// The first turn's send reaches Tamrel before the create has enrolled the thread: the thread is
// still one Codex CLI row afterwards, and every address of it reaches the command line.
TEST_F(CodexEndToEnd, ACreatedThreadIsOneCommandLineRowWhateverItsFirstTurnDid) {
  // Written before the create runs, so that the first turn's tool call already finds th-new in
  // Codex's own state, although no registry row exists for it yet.
  write_codex_thread("th-new", "Planner");
  write_file(state_.temp() / "script.txt", kCreateWithFirstTurnCallScript);
  BoundedProcessResult created = tamrel({"create", "--provider", "codex-cli", "--name", "Planner",
                                         "--from", "Console", "--body", "first task"});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  Json answer;
  for (const Json& entry : codex_runs()) {
    if (entry.contains("mcp_answer")) answer = entry["mcp_answer"];
  }
  // `answer` stays null when no entry carries a reply, and null is not an object, so a tool call
  // that never happened fails here and not in the lookups below.
  ASSERT_TRUE(answer.is_object()) << "the first turn never reached Tamrel";
  EXPECT_FALSE(answer["result"].value("isError", false)) << answer.dump();
  EXPECT_NE(answer.dump().find("handoff receipt"), std::string::npos) << answer.dump();
  // The call came from the create's own thread, never from a desktop thread of the same id.
  const std::vector<Json> receipts =
      testing::events_of_type(state_.events(), "mcp_inbound_send_receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].value("sender_provider", ""), "codex_cli") << receipts[0].dump();
  EXPECT_EQ(receipts[0].value("sender_name", ""), "Planner");

  EXPECT_TRUE(rows_of("codex").empty());
  std::vector<AgentRecord> rows = rows_of("codex_cli");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Planner");
  EXPECT_EQ(rows[0].provider_session_id, "th-new");

  // The three forms of address for one thread: its display name, the bare thread id and the id
  // qualified with the provider.
  const std::string addresses[] = {"Planner", "th-new", "codex_cli:session:th-new"};
  for (const std::string& to : addresses) {
    BoundedProcessResult sent =
        tamrel({"send", "--to", to, "--from", "Console", "--body", "to " + to});
    ASSERT_EQ(sent.exit_code, 0) << to << "\n" << sent.output;
    EXPECT_NE(sent.output.find("Provider: codex_cli"), std::string::npos) << to << sent.output;
  }
  // Three addresses give three resumes. The create is not among them, as its entries hold no
  // `stdin`. The wait is needed because a send can return before its run has been logged.
  EXPECT_TRUE(testing::wait_until([&] { return resumes_of("th-new") == 3; }));

  write_file(state_.temp() / "script.txt", kRenameScript);
  BoundedProcessResult renamed = tamrel({"rename", "--agent", "Planner", "--name", "Reviewer"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.output;
  // Looked at again after the rename, because a rename is another write that could bring a desktop
  // row back.
  EXPECT_TRUE(rows_of("codex").empty());
  rows = rows_of("codex_cli");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Reviewer");
}

// A registry that already holds a desktop row beside the command-line row of one thread (an
// older program wrote it) is one row of the thread after the next command that writes it, and
// every address the desktop row had reaches the command line.
TEST_F(CodexEndToEnd, ARegistryHoldingBothRowsOfAThreadHeals) {
  // Thread th-7 has the same name on both rows, while th-8 is "Reviewer" on the desktop row and
  // "Writer" on the command-line row. The second pair shows that a name held only by the desktop
  // row survives the merge.
  AgentRecord desktop = testing::sendable_agent("Planner", "codex", "th-7");
  desktop.agent_id = "desktop-th-7";
  desktop.last_seen_at = "2026-02-01T00:00:00Z";
  // A rename that landed on the desktop row left it a name of its own.
  AgentRecord renamed = testing::sendable_agent("Reviewer", "codex", "th-8");
  renamed.agent_id = "desktop-th-8";
  std::vector<AgentRecord> rows = {desktop, testing::sendable_agent("Planner", "codex_cli", "th-7"),
                                   renamed, testing::sendable_agent("Writer", "codex_cli", "th-8")};
  rows.push_back(build_builtin_mailbox_record());
  // Written straight to the file, past the program's own commands, so that both rows of each
  // thread really reach the disk.
  write_file(state_.root() / "registry" / "agents.tsv", serialize_agents_tsv(rows));
  // Shows that loading alone leaves the doubled rows as they are. The merge seen further down is
  // therefore the work of the command that writes.
  ASSERT_EQ(rows_of("codex").size(), 2u);

  // The new agent has nothing to do with either thread, so the merge cannot depend on the command
  // naming one of them.
  BoundedProcessResult added =
      tamrel({"registry", "add-agent", "--name", "Bystander", "--provider", "claude_code_cli",
              "--session", "claude_code_cli:session:0f8fad5b-d9cb-469f-a165-70867728950e"});
  ASSERT_EQ(added.exit_code, 0) << added.output;
  EXPECT_TRUE(rows_of("codex").empty());
  ASSERT_EQ(rows_of("codex_cli").size(), 2u);

  // A desktop row could be reached by its name, its agent id and its public id. All three are
  // tried for th-8 and one name for th-7, which gives the counts of 3 and 1 awaited at the end.
  const std::pair<std::string, std::string> addresses[] = {
      {"Planner", "th-7"},
      {"Reviewer", "th-8"},
      {"desktop-th-8", "th-8"},
      {renamed.public_agent_id, "th-8"},
  };
  for (const auto& [to, thread] : addresses) {
    BoundedProcessResult sent = tamrel({"send", "--to", to, "--from", "Console", "--body", "hi"});
    ASSERT_EQ(sent.exit_code, 0) << to << sent.output;
    EXPECT_NE(sent.output.find("Provider: codex_cli"), std::string::npos) << to << sent.output;
  }
  EXPECT_TRUE(
      testing::wait_until([&] { return resumes_of("th-7") == 1 && resumes_of("th-8") == 3; }));
}

TEST_F(CodexEndToEnd, DesktopCreateIsRefusedAndStartsNothing) {
  BoundedProcessResult created = tamrel(
      {"create", "--provider", "codex", "--name", "Desk", "--from", "Console", "--body", "hello"});
  // A refusal has to be complete: a failing exit code, the fixed message, no run of the fake and
  // no row left in the registry.
  EXPECT_NE(created.exit_code, 0);
  EXPECT_NE(created.output.find("Codex desktop create is disabled"), std::string::npos)
      << created.output;
  EXPECT_TRUE(codex_runs().empty());
  EXPECT_TRUE(rows_of("codex").empty());
}

TEST_F(CodexEndToEnd, DesktopSendReachesTheAppOnItsSocket) {
  const fs::path socket = codex_desktop_ipc_socket_path();
  // The path is the one the program computes, so a real desktop app may already hold it.
  // `symlink_status` does not follow links, so even a link whose target is gone counts as in use.
  if (fs::exists(fs::symlink_status(socket))) GTEST_SKIP() << socket << " is in use";
  // Started before the send, so that the socket already has a listener when the delivery looks for
  // one.
  testing::FakeCodexDesktop app(socket, {});
  testing::add_agents({testing::sendable_agent("Desk Thread", "codex", "th-desk")});
  BoundedProcessResult sent =
      tamrel({"send", "--to", "Desk Thread", "--from", "Console", "--body", "to the desktop"});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  const Json result = delivery_result("codex");
  EXPECT_EQ(result.value("state", ""), "accepted_by_provider") << result.dump();
  // Only the end is compared, which leaves room for whatever the recorded method has in front of
  // it.
  EXPECT_TRUE(
      result.value("method_used", "").ends_with("codex_desktop_ipc_thread-follower-steer-turn"))
      << result.dump();
  bool carried = false;
  // The message may be in any of the frames the app received, so one frame that holds it is
  // enough.
  for (const std::string& frame : app.finish()) {
    carried = carried || frame.find("to the desktop") != std::string::npos;
  }
  EXPECT_TRUE(carried);
  // No opener log exists, so the message went over the socket without the opener being run.
  EXPECT_FALSE(fs::exists(state_.opener_log()));
}

}  // namespace
}  // namespace tamrel
