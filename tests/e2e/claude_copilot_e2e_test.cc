// Drives the built `tamrel` program against the fake `claude` and `copilot`: sends through the
// delivery worker, the staged Claude create with the real MCP server, and the private MCP
// configurations started by the official SDK client.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "providers/cli_agents/claude_code/claude_code_cli_mcp_config.h"
#include "registry/agent_identity.h"
#include "registry/registry_transaction.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;
using Json = nlohmann::json;

// Places fake provider programs and session files in a temporary home, sends or creates through
// the real program, and checks what the workers recorded. Session ids tie everything together: the
// same id appears in the registry row, in the name and content of the session file, and in the
// name of the private MCP configuration. A send returns before its delivery is done, so results
// are awaited through the event log. The send tests for Claude also make the fake append a tool
// call to the transcript, and the create test lets it talk to the real server.
constexpr const char* kClaudeId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kCopilotId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// One transcript line without its line end; the tests add "\n" so that it stays a record of its
// own. The name joins the server "tamrel" and its tool "tamrel_send_message" in Claude Code's form
// for MCP tools.
constexpr const char* kToolUse =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"mcp__tamrel__tamrel_send_message"}]}})";

class ClaudeCopilotEndToEnd : public ::testing::Test {
 protected:
  // The variables given as nullopt are removed and not merely emptied, so that values from the
  // machine running the tests cannot lead the program to real user folders.
  ClaudeCopilotEndToEnd()
      : home_("HOME", (state_.temp() / "home").string()),
        profile_("USERPROFILE", std::nullopt),
        app_data_("APPDATA", std::nullopt),
        xdg_("XDG_CONFIG_HOME", std::nullopt),
        claude_log_("FAKE_CLAUDE_LOG", (state_.temp() / "claude.log").string()) {
    fs::create_directories(home());
    fs::create_directories(work());
    // The copies take the plain names "claude" and "copilot", under which the program looks for
    // them.
    fs::copy_file(testing::fixture_program("fake_claude"), state_.bin() / "claude");
    fs::copy_file(testing::fixture_program("fake_copilot"), state_.bin() / "copilot");
  }

  fs::path home() const { return state_.temp() / "home"; }
  // Used as the cwd in the session files, and created by the constructor so that they name a
  // folder that exists.
  fs::path work() const { return state_.temp() / "work"; }

  BoundedProcessResult tamrel(const std::vector<std::string>& args) {
    return run_process(testing::tamrel_program().string(), args);
  }

  Json delivery_result(const std::string& provider) {
    return testing::wait_for_delivery_result(state_, provider);
  }

  // The SDK client's summary of the server that `config` starts.
  static Json list_tools_from(const fs::path& config) {
    const fs::path sdk = testing::source_dir() / "tests" / "mcp_sdk";
    // EXPECT is used because ASSERT returns from the function without a value, which does not
    // compile in one that returns Json.
    EXPECT_TRUE(fs::is_directory(sdk / "node_modules" / "@modelcontextprotocol"));
    BoundedProcessResult listed =
        run_process("node", {(sdk / "client.mjs").string(), "--config", config.string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    // The last argument turns exceptions off: output that is not JSON gives a discarded value
    // instead of a throw.
    return Json::parse(listed.standard_output, nullptr, false);
  }

  // Must come before the ScopedEnv members, whose values are built from its temp folder in
  // declaration order.
  testing::SendStateRoot state_;
  ScopedEnv home_, profile_, app_data_, xdg_, claude_log_;
};

TEST_F(ClaudeCopilotEndToEnd, ClaudeSendIsProvenAndItsConfigurationServesTheSdk) {
  testing::add_agents({testing::sendable_agent(
      "Claude Helper", "claude_code_cli", std::string("claude_code_cli:session:") + kClaudeId)});
  // The seed of an existing session: the id is both the file name and the sessionId, and cwd names
  // the work folder. The line has no uuid, which matters where a test later picks out messages.
  write_file(
      home() / ".claude" / "projects" / "-work" / (std::string(kClaudeId) + ".jsonl"),
      Json({{"type", "user"}, {"sessionId", kClaudeId}, {"cwd", work().string()}}).dump() + "\n");
  ScopedEnv append("FAKE_CLAUDE_APPEND", std::string(kToolUse) + "\n");
  BoundedProcessResult sent =
      tamrel({"send", "--to", "Claude Helper", "--from", "Console", "--body", "-dash\nbody"});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  EXPECT_EQ(delivery_result("claude_code_cli").value("state", ""), "provider_write_succeeded");

  const fs::path mcp = state_.root() / "mcp";
  // The send leaves this file behind, one for each session id; the SDK client then starts the
  // server from it just as a provider would.
  const fs::path config = mcp / (std::string("claude-code-cli-") + kClaudeId + ".json");
  EXPECT_EQ(Json::parse(read_file(config))["mcpServers"]["tamrel"]["command"],
            testing::tamrel_program().string());
  const Json summary = list_tools_from(config);
  EXPECT_EQ(summary["name"], "tamrel");
  const fs::path marker = mcp / (std::string("claude-code-cli-") + kClaudeId + ".ready.json");
  // The marker is bound to a session and not just to its presence: the same file counts as ready
  // for this id and is refused for a different one.
  EXPECT_TRUE(claude_code_cli_mcp_ready(marker, kClaudeId));
  EXPECT_FALSE(claude_code_cli_mcp_ready(marker, "11111111-2222-4333-8444-555555555555"));
}

TEST_F(ClaudeCopilotEndToEnd, CopilotSendIsProvenAndItsConfigurationServesTheSdk) {
  testing::add_agents({testing::sendable_agent("Copilot Helper", "copilot_cli",
                                               std::string("copilot_cli:session:") + kCopilotId)});
  const fs::path folder = home() / ".copilot" / "session-state" / kCopilotId;
  fs::create_directories(folder);
  // The id stands in the folder name and again inside the file, and both must match the registry
  // row.
  write_file(folder / "workspace.yaml", std::string("id: ") + kCopilotId + "\ncwd: " +
                                            work().string() + "\nclient_name: github/cli\n");
  // This body looks like an option with a value, yet it has to pass through as text.
  BoundedProcessResult sent =
      tamrel({"send", "--to", "Copilot Helper", "--from", "Console", "--body", "-p hello"});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  EXPECT_EQ(delivery_result("copilot_cli").value("state", ""), "provider_write_succeeded");

  const Json summary =
      list_tools_from(state_.root() / "mcp" / (std::string("copilot-cli-") + kCopilotId + ".json"));
  EXPECT_EQ(summary["name"], "tamrel");
}

// A session the user started has no enrollment proof: its row stays unsendable however often
// discovery finds it, and a send says so instead of calling it missing.
TEST_F(ClaudeCopilotEndToEnd, ASendToAnUnprovenCopilotSessionSaysWhyItIsNotSendable) {
  const fs::path folder = home() / ".copilot" / "session-state" / kCopilotId;
  fs::create_directories(folder);
  write_file(folder / "workspace.yaml", std::string("id: ") + kCopilotId +
                                            "\nname: Started By Hand\ncwd: " + work().string() +
                                            "\nclient_name: github/cli\n");
  // The reason is stored in the row's last_error and must come back word for word in the refusal,
  // so it is kept in one variable.
  const std::string why =
      "copilot CLI session has no enrollment proof: workspace metadata is session persistence "
      "evidence only";
  // The helper builds a row that can be sent to; the fields below turn it into one that discovery
  // found without proof.
  AgentRecord row = testing::sendable_agent("Started By Hand", "copilot_cli",
                                            std::string("copilot_cli:session:") + kCopilotId);
  row.sendable = false;
  row.last_error = why;
  row.source = "copilot_cli_workspace_yaml";
  testing::add_agents({row});
  const std::string refusal = "target is known but not sendable: " + why;
  // The send's discovery finds the session again and updates the row, which stays unsendable.
  for (int round = 0; round < 2; ++round) {
    // The second round matters because the first send has run discovery over the row; had that
    // made it sendable, the refusal would be gone now.
    BoundedProcessResult sent =
        tamrel({"send", "--to", "Started By Hand", "--from", "Console", "--body", "hi"});
    EXPECT_NE(sent.exit_code, 0) << sent.output;
    EXPECT_NE(sent.output.find(refusal), std::string::npos) << round << ": " << sent.output;
    EXPECT_EQ(sent.output.find("not in registry"), std::string::npos) << sent.output;
  }
  const auto rows = load_agents(Registry(state_.root() / "registry" / "agents.tsv"));
  // One row after two discoveries: the session was matched to its existing entry and not added
  // again.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const AgentRecord& row) { return row.provider == "copilot_cli"; }),
            1);
}

TEST_F(ClaudeCopilotEndToEnd, BodiesPastTheArgumentCapReachBothProgramsWhole) {
  testing::add_agents({testing::sendable_agent("Claude Helper", "claude_code_cli",
                                               std::string("claude_code_cli:session:") + kClaudeId),
                       testing::sendable_agent("Copilot Helper", "copilot_cli",
                                               std::string("copilot_cli:session:") + kCopilotId)});
  write_file(
      home() / ".claude" / "projects" / "-work" / (std::string(kClaudeId) + ".jsonl"),
      Json({{"type", "user"}, {"sessionId", kClaudeId}, {"cwd", work().string()}}).dump() + "\n");
  const fs::path folder = home() / ".copilot" / "session-state" / kCopilotId;
  fs::create_directories(folder);
  write_file(folder / "workspace.yaml", std::string("id: ") + kCopilotId + "\ncwd: " +
                                            work().string() + "\nclient_name: github/cli\n");
  ScopedEnv append("FAKE_CLAUDE_APPEND", std::string(kToolUse) + "\n");
  // One argument holds at most 128 KiB; a leading "--" would read as an option.
  std::string body = "--dash first line\n";
  while (body.size() < 200 * 1024) body += "a long message line of text\n";
  for (const std::string target : {"Claude Helper", "Copilot Helper"}) {
    // The body goes in through stdin because the test's own command line is under the same limit.
    // It starts with 18 bytes and grows by 28 until it reaches 204800, which gives 204810 bytes,
    // well past the 131072 that one argument can hold.
    BoundedProcessResult sent =
        run_process_with_input(testing::tamrel_program().string(),
                               {"send", "--to", target, "--from", "Console", "--stdin"}, {}, {},
                               body, kProcessRunTimeoutMs);
    ASSERT_EQ(sent.exit_code, 0) << sent.output;
  }
  const Json claude = delivery_result("claude_code_cli");
  EXPECT_EQ(claude.value("state", ""), "provider_write_succeeded") << claude.dump();
  const Json copilot = delivery_result("copilot_cli");
  EXPECT_EQ(copilot.value("state", ""), "provider_write_succeeded") << copilot.dump();
  // Both programs get the same visible text: the body whole, between the header and the
  // reply instructions.
  const std::vector<Json> runs = testing::read_json_lines(state_.temp() / "claude.log");
  // Guards the back() below, which is undefined on an empty vector.
  ASSERT_FALSE(runs.empty());
  // Takes the last run, as the program may have been started for other reasons before the one that
  // carried the message.
  const std::string prompt = runs.back().value("prompt", "");
  // The body already ends in a line break, so three of them follow its last line here. A body cut
  // short or trimmed would not match.
  EXPECT_NE(prompt.find("\n\n" + body + "\n\n"), std::string::npos);
  // Copilot's prompt is not read directly. Its byte count in the evidence is compared with the
  // size of Claude's prompt, which size() also gives in bytes.
  EXPECT_NE(copilot.value("evidence", "").find("prompt_bytes=" + std::to_string(prompt.size())),
            std::string::npos)
      << copilot.value("evidence", "");
}

TEST_F(ClaudeCopilotEndToEnd, ConcurrentSendsToOneClaudeSessionStayOnOneLine) {
  testing::add_agents({testing::sendable_agent(
      "Claude Helper", "claude_code_cli", std::string("claude_code_cli:session:") + kClaudeId)});
  const fs::path transcript =
      home() / ".claude" / "projects" / "-work" / (std::string(kClaudeId) + ".jsonl");
  write_file(
      transcript,
      Json({{"type", "user"}, {"sessionId", kClaudeId}, {"cwd", work().string()}}).dump() + "\n");
  ScopedEnv append("FAKE_CLAUDE_APPEND", std::string(kToolUse) + "\n");
  // Long enough that runs started together overlap unless they take turns.
  ScopedEnv turn("FAKE_CLAUDE_TURN_MS", "400");
  // The commands run one after another, but each returns once its message is handed over, so the
  // deliveries behind them compete for the same session.
  for (int i = 0; i < 3; ++i) {
    BoundedProcessResult sent = tamrel({"send", "--to", "Claude Helper", "--from", "Console",
                                        "--body", "turn " + std::to_string(i)});
    ASSERT_EQ(sent.exit_code, 0) << sent.output;
  }
  std::vector<Json> results;
  testing::wait_until([&] {
    // Each poll reads the whole event log again. Without the clear, one result seen in three polls
    // would count as three and end the wait early.
    results.clear();
    for (const Json& line :
         testing::events_of_type(state_.events(), "delivery_worker_delivery_result")) {
      if (line.value("provider", "") == "claude_code_cli") results.push_back(line);
    }
    return results.size() == 3;
  });
  // The outcome of the wait is not checked, so a timeout shows up here, together with the number
  // of results that did arrive.
  ASSERT_EQ(results.size(), 3u);
  for (const Json& result : results) {
    EXPECT_EQ(result.value("state", ""), "provider_write_succeeded") << result.dump();
    // Checks that the wait for the session was recorded, not how long it took; the first delivery
    // may not have waited at all.
    EXPECT_NE(result.value("evidence", "").find("target_session_wait_ms="), std::string::npos);
  }
  // Each message continues from the one before: one line of conversation, no branches.
  std::vector<Json> users;
  for (const Json& line : testing::read_json_lines(transcript)) {
    // Asking for a uuid leaves out the seed line, which is also of type "user" but has none.
    if (line.value("type", "") == "user" && line.contains("uuid")) users.push_back(line);
  }
  ASSERT_EQ(users.size(), 3u);
  // The first message has no parent because the seed line offers no uuid to point to. After that
  // each parent is the message before it. Had two runs overlapped, both would have continued from
  // the same message and two entries would share a parent. Which numbered turn came first is left
  // open.
  EXPECT_TRUE(users[0]["parentUuid"].is_null());
  EXPECT_EQ(users[1]["parentUuid"], users[0]["uuid"]);
  EXPECT_EQ(users[2]["parentUuid"], users[1]["uuid"]);
}

// No transcript or row is prepared here: the create has to bring the session into being, and the
// fake starts the MCP server and sends to "Console" through it.
TEST_F(ClaudeCopilotEndToEnd, ClaudeCreateRunsTheStagedGateAgainstTheRealServer) {
  ScopedEnv mode("FAKE_CLAUDE_MCP", "start");
  ScopedEnv send("FAKE_CLAUDE_SEND", "Console");
  BoundedProcessResult created = tamrel({"create", "--provider", "claude_code_cli", "--name",
                                         "Staged", "--from", "Console", "--body", "first task"});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  int rows = 0;
  for (const AgentRecord& row : load_agents(Registry(state_.root() / "registry" / "agents.tsv"))) {
    if (row.provider != "claude_code_cli") continue;
    ++rows;
    EXPECT_EQ(row.display_name, "Staged");
    // The id is made during the create and not known to the test, so just the prefix is checked;
    // rfind with position 0 matches at the start alone.
    EXPECT_EQ(row.provider_session_id.rfind("claude_code_cli:session:", 0), 0u);
  }
  EXPECT_EQ(rows, 1);
  std::vector<Json> runs;
  {
    std::istringstream in(read_file(state_.temp() / "claude.log"));
    // Parses strictly, so a damaged log line throws and fails the test instead of being skipped.
    for (std::string line; std::getline(in, line);) runs.push_back(Json::parse(line));
  }
  bool staged = false;
  for (const Json& run : runs) {
    // A staged run is recognised by two separate entries under "stdin". The size of a plain JSON
    // string is 1 however long it is, so a single piece of input cannot pass. One such run among
    // those logged is enough.
    if (run["stdin"].size() == 2) staged = true;
  }
  EXPECT_TRUE(staged) << created.output;
}

}  // namespace
}  // namespace tamrel
