// Drives the built `tamrel` program against the Cursor fakes: the fake `agent` for
// "cursor_cli" agents, and the bridge extension as a thread of this test for "cursor" agents.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

#include "foundation/process_run.h"
#include "foundation/text.h"
#include "registry/agent_identity.h"
#include "registry/registry_transaction.h"
#include "support/cursor_fixtures.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;
using Json = nlohmann::json;

// The bare id, as the bridge's commands and Cursor's own files carry it. Registry rows hold it
// with "cursor:composer:" in front.
constexpr const char* kComposer = "3b241101-e2bb-4255-8caf-4136c566a962";

// A send state root with HOME and APPDATA of its own, the fake `agent` in its bin folder and
// the fake opener allowed to succeed.
class CursorEndToEnd : public ::testing::Test {
 protected:
  CursorEndToEnd()
      : home_("HOME", (state_.temp() / "home").string()),
        profile_("USERPROFILE", std::nullopt),
        app_data_("APPDATA", (state_.temp() / "roaming").string()),
        agent_log_("FAKE_AGENT_LOG", (state_.temp() / "agent.log").string()),
        opener_exit_("FAKE_OPENER_EXIT", "0") {
    // Setting HOME does not create the folder, so it is made here before a command needs it.
    fs::create_directories(state_.temp() / "home");
    // One fake under both names, so a lookup by either finds it in the bin folder.
    for (const char* name : {"agent", "cursor-agent"}) {
      fs::copy_file(testing::fixture_program("fake_cursor_agent"), state_.bin() / name);
    }
  }

  fs::path cursor_cli() const { return state_.root() / "cursor-cli"; }

  BoundedProcessResult tamrel(const std::vector<std::string>& args) {
    return run_process(testing::tamrel_program().string(), args);
  }

  // Entries are in the order of the runs. A test can therefore pick the run that carried the
  // message by its position.
  std::vector<Json> agent_runs() const {
    std::vector<Json> runs;
    std::istringstream in(read_file(state_.temp() / "agent.log"));
    for (std::string line; std::getline(in, line);) runs.push_back(Json::parse(line));
    return runs;
  }

  std::vector<AgentRecord> registry_rows() {
    return load_agents(Registry(state_.root() / "registry" / "agents.tsv"));
  }

  Json delivery_result(const std::string& provider) {
    return testing::wait_for_delivery_result(state_, provider);
  }

  testing::SendStateRoot state_;
  ScopedEnv home_, profile_, app_data_, agent_log_, opener_exit_;
};

TEST_F(CursorEndToEnd, CliSendResumesInTheRecordedWorkspace) {
  testing::add_agents(
      {testing::sendable_agent("Cli Helper", "cursor_cli", "cursor_cli:session:s-9")});
  const fs::path recorded = cursor_cli() / "workspaces" / "recorded";
  fs::create_directories(cursor_cli());
  // The columns are the session id, the name, the workspace and an empty last one. The id is the
  // bare "s-9", while the registry row has it with the prefix "cursor_cli:session:". The workspace
  // folder itself is not created here, only its parent.
  write_file(cursor_cli() / "sessions.tsv", "s-9\tCli Helper\t" + recorded.string() + "\t\n");

  // The leading "-v" would be read as an option without the "--" in front of it, and the line
  // break shows that the text stays one argument.
  const std::string body = "-v starts with a dash\nand has two lines";
  BoundedProcessResult sent =
      tamrel({"send", "--to", "Cli Helper", "--from", "Console", "--body", body});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  const Json result = delivery_result("cursor_cli");
  EXPECT_EQ(result.value("state", ""), "provider_write_succeeded") << result.dump();

  const std::vector<Json> runs = agent_runs();
  // The message goes with the second run, so index 1 is the one examined below.
  ASSERT_EQ(runs.size(), 2u);
  const auto args = runs[1]["args"].get<std::vector<std::string>>();
  // The exact count fixes the positions: "--" at index 10 and the message as the last argument at
  // index 11.
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args[10], "--");
  EXPECT_NE(args[11].find(body), std::string::npos) << args[11];
  EXPECT_EQ(runs[1]["cwd"], recorded.string());
  EXPECT_EQ(runs[1]["no_color"], "1");

  // The official SDK client starts the server that the written mcp.json names.
  const fs::path sdk = testing::source_dir() / "tests" / "mcp_sdk";
  ASSERT_TRUE(fs::is_directory(sdk / "node_modules" / "@modelcontextprotocol"));
  // The test never writes this file. Its presence in the recorded workspace shows that the send
  // prepared the folder for the agent.
  const fs::path config = recorded / ".cursor" / "mcp.json";
  EXPECT_EQ(Json::parse(read_file(config))["mcpServers"]["tamrel"]["command"],
            testing::tamrel_program().string());
  BoundedProcessResult listed =
      run_process("node", {(sdk / "client.mjs").string(), "--config", config.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  // Parsed from standard output alone, while the combined `output` serves only as the failure text
  // above.
  const Json summary = Json::parse(listed.standard_output);
  EXPECT_EQ(summary["name"], "tamrel");
  EXPECT_EQ(summary["server"]["name"], "Tamrel MCP");
  EXPECT_EQ(summary["tools"].at(0), "tamrel_whoami");
}

TEST_F(CursorEndToEnd, CliCreateEnrolsOneRowAndRecordsOneSession) {
  BoundedProcessResult created = tamrel({"create", "--provider", "cursor_cli", "--name", "Cli New",
                                         "--from", "Console", "--body", "first task"});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  int rows = 0;
  for (const AgentRecord& row : registry_rows()) {
    if (row.provider != "cursor_cli") continue;
    ++rows;
    EXPECT_EQ(row.display_name, "Cli New");
    // The registry has the id with its prefix, and `sessions.tsv` below has the same id bare.
    EXPECT_EQ(row.provider_session_id, "cursor_cli:session:0f8fad5b-d9cb-469f-a165-70867728950e");
  }
  EXPECT_EQ(rows, 1);
  const std::string sessions = read_file(cursor_cli() / "sessions.tsv");
  // Each session is one line, so one line break means that the create recorded the session once.
  EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 1);
  // `rfind` with position 0 can match only at the very start, so this tests that the file begins
  // with the id and the name.
  EXPECT_EQ(sessions.rfind("0f8fad5b-d9cb-469f-a165-70867728950e\tCli New\t", 0), 0u);
  // Only the last run is looked at, since a create may start the agent more than once and the task
  // goes with the final one.
  const auto args = agent_runs().back()["args"].get<std::vector<std::string>>();
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_NE(args.back().find("first task"), std::string::npos);

  // Rename of a Cursor Agent CLI agent: the fixed refusal.
  BoundedProcessResult renamed = tamrel({"rename", "--agent", "Cli New", "--name", "Other"});
  EXPECT_NE(renamed.exit_code, 0);
  EXPECT_NE(renamed.output.find("provider 'cursor_cli' rename is not implemented in Tamrel yet"),
            std::string::npos)
      << renamed.output;
}

TEST_F(CursorEndToEnd, BridgeSendIsCarriedOutByTheExtension) {
  testing::add_agents(
      {testing::sendable_agent("Composer", "cursor", std::string("cursor:composer:") + kComposer)});
  testing::FakeCursorBridge::Options options;
  // Sends back the composer id of the command itself, so the result is about the composer that was
  // asked for.
  options.answer = [](const Json& command) {
    return testing::FakeCursorBridge::accepted_result("bridge-1", command["cursor_composer_id"]);
  };
  // Has to be running before the send and uses the same registry folder as the program, because
  // that is where the two meet.
  testing::FakeCursorBridge bridge(state_.root() / "registry", options);
  BoundedProcessResult sent =
      tamrel({"send", "--to", "Composer", "--from", "Console", "--body", "bridge hello"});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  const Json result = delivery_result("cursor");
  EXPECT_EQ(result.value("state", ""), "accepted_by_provider") << result.dump();
  EXPECT_TRUE(
      result.value("method_used", "")
          .ends_with("tamrel_cursor_bridge_multi_method:surface_then_direct_loaded_agent_submit"))
      << result.dump();
  // Exactly one command, so the message was not handed to the extension twice.
  ASSERT_EQ(bridge.commands().size(), 1u);
  EXPECT_NE(bridge.commands()[0]["message"].get<std::string>().find("bridge hello"),
            std::string::npos);
  // The bridge watched its folder: the opener was never asked.
  EXPECT_FALSE(fs::exists(state_.opener_log()));
}

TEST_F(CursorEndToEnd, BridgeCreateEnrolsTheProvenComposerThenSendsTheMessage) {
  // Lies under the "roaming" folder that the fixture sets as APPDATA, so the program looks for
  // Cursor's state there. It is declared before the bridge, whose answer captures it by reference,
  // and so outlives it.
  const fs::path database = state_.temp() / "roaming/Cursor/User/globalStorage/state.vscdb";
  testing::FakeCursorBridge::Options options;
  options.watcher = false;  // woken through the opener's URIs
  options.opener_log = state_.opener_log();
  options.answer = [&](const Json& command) {
    if (command["operation"] == "create_cursor_composer") {
      // Plays Cursor's part in a create: a transcript holding the command's correlation code, then
      // a header row with the name. Both are written before the answer is returned, so the
      // evidence is there once the program learns of the result.
      testing::write_cursor_transcript(
          state_.temp() / "home", "project", kComposer,
          testing::cursor_transcript_text(command["correlation_code"], "success"));
      testing::add_cursor_header_row(database, kComposer, R"({"name": "Bridge New"})");
    }
    return testing::FakeCursorBridge::accepted_result("bridge-1", kComposer);
  };
  testing::FakeCursorBridge bridge(state_.root() / "registry", options);
  BoundedProcessResult created = tamrel({"create", "--provider", "cursor", "--name", "Bridge New",
                                         "--from", "Console", "--body", "the real question"});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  int rows = 0;
  for (const AgentRecord& row : registry_rows()) {
    if (row.provider != "cursor") continue;
    ++rows;
    // The row carries the composer whose transcript and header were written above, under the name
    // asked for in the create.
    EXPECT_EQ(row.provider_session_id, std::string("cursor:composer:") + kComposer);
    EXPECT_EQ(row.display_name, "Bridge New");
  }
  EXPECT_EQ(rows, 1);
  const std::vector<Json> commands = bridge.commands();
  // The create and the user's message are separate commands. The composer is made first, and the
  // real question goes only in the second command, addressed to the id that the create yielded.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["operation"], "create_cursor_composer");
  EXPECT_EQ(commands[1]["operation"], "send_to_cursor_existing_composer");
  EXPECT_EQ(commands[1]["cursor_composer_id"], kComposer);
  EXPECT_NE(commands[1]["message"].get<std::string>().find("the real question"), std::string::npos);
}

}  // namespace
}  // namespace tamrel
