// The `tamrel a2a` commands through the real program: usage and word errors, the client
// registry, the serve refusals, the self-test and the JSON lines of the task and push commands.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "a2a/server/client_registry.h"
#include "a2a/tasks/push_config.h"
#include "a2a/tasks/push_delivery.h"
#include "a2a/tasks/task_model.h"
#include "a2a/tasks/task_store.h"
#include "cli_harness.h"
#include "foundation/state_paths.h"
#include "support/loopback_server.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::CliRun;
using testing::CliStateRoot;
using testing::golden;
using testing::run_cli;

// Each command as "$ a2a ...", then what it printed ("stderr: " before each error line) and
// its exit code: one golden file shows a whole table of cases.
std::string transcript(const std::vector<std::vector<std::string>>& commands) {
  // The commands run one after another against the same state root, so a later case sees what an
  // earlier one stored. Standard output is put before standard error, in whatever order the
  // program wrote them.
  std::string text;
  for (const std::vector<std::string>& args : commands) {
    text += "$";
    // An empty argument is shown as '' because it would otherwise leave no trace but a double
    // space. A blank argument such as " " is copied as it is.
    for (const std::string& arg : args) text += " " + (arg.empty() ? "''" : arg);
    text += "\n";
    const CliRun run = run_cli(args);
    text += run.out;
    // The prefix is put once before the whole error text, so with an error of several lines only
    // the first one carries it.
    if (!run.err.empty()) text += "stderr: " + run.err;
    text += "exit " + std::to_string(run.exit_code) + "\n";
  }
  return text;
}

// Reads the raw bytes of the client registry rather than its parsed rows, so a comparison also
// notices a rewrite that changes only the layout.
std::string clients_text() {
  return testing::read_file(a2a_clients_file_path());
}

// Each test gets a new fixture and with it an empty state root. The member is constructed before
// SetUp runs, so LOCALAPPDATA already points into the temp folder when the directories are made.
// Path helpers called in the test and the program it starts then agree on the same files.
class CliA2a : public ::testing::Test {
 protected:
  void SetUp() override { ensure_state_directories(); }
  CliStateRoot state;
};

TEST_F(CliA2a, UsageAndWordErrors) {
  EXPECT_EQ(transcript({{"a2a"},
                        {"a2a", "--help"},
                        {"a2a", "-h"},
                        {"a2a", "Serve"},
                        {"a2a", "auth"},
                        {"a2a", "auth", "remove-client"},
                        {"a2a", "push"},
                        {"a2a", "push", "flush"}}),
            golden("a2a_usage.txt", state.root()));
}

TEST_F(CliA2a, AddAndListClients) {
  // Two rows share the name "Builder" but differ in provider, id and node. The name alone
  // therefore matches twice, and only a node can tell the rows apart.
  AgentRecord here = testing::sendable_agent("Builder", "codex_cli", "s-1");
  AgentRecord there = testing::sendable_agent("Builder", "claude_code_cli", "s-2");
  there.agent_id = "agent-there";
  there.node_id = "node-2";
  testing::add_agents({here, there, testing::sendable_agent("Reviewer agent", "codex_cli", "s-3")});

  // Four adds that must fail: no sender, a blank token, a sender that is not registered, and
  // "builder", which fits two rows.
  const std::string refused_add = transcript(
      {{"a2a", "auth", "add-client", "--token", "t-1", "--client-id", "c-1"},
       {"a2a", "auth", "add-client", "--token", " ", "--client-id", "c-1", "--sender", "Ext"},
       {"a2a", "auth", "add-client", "--token", "t-1", "--client-id", "c-1", "--sender", "Nobody"},
       {"a2a", "auth", "add-client", "--token", "t-1", "--client-id", "c-1", "--sender",
        "builder"}});
  // The file must not even exist yet: a refused add may not leave an empty registry behind.
  EXPECT_FALSE(fs::exists(a2a_clients_file_path()));
  std::string text = refused_add;
  text +=
      transcript({// Narrowed to one registry row, whose name and node it then carries.
                  {"a2a", "auth", "add-client", "--token", "t-1", "--client-id", "c-1", "--sender",
                   "builder", "--sender-node", "NODE-2"},
                  // A name key match: one trailing " agent" is dropped.
                  {"a2a", "auth", "add-client", "--token", "t-2", "--client-id", "c-2", "--sender",
                   "reviewer", "--scopes", ",, ,"},
                  {"a2a", "auth", "add-client", "--token", "t-3", "--client-id", "c-3", "--sender",
                   " Ext ", "--external-sender", "--scopes", "task.read, agent.send"},
                  // The same client and identity again: updated in place.
                  {"a2a", "auth", "add-client", "--token", "t-3b", "--client-id", "c-3", "--sender",
                   "Ext", "--external-sender", "--sender-node", "local"}});
  // Snapshot after the accepted adds. The next three must leave it unchanged byte for byte: c-3
  // with a different sender, token t-2 which already belongs to c-2, and a sender containing a
  // tab, the character that separates the fields of a row.
  const std::string stored = clients_text();
  text += transcript({{"a2a", "auth", "add-client", "--token", "t-9", "--client-id", "c-3",
                       "--sender", "Other", "--external-sender"},
                      {"a2a", "auth", "add-client", "--token", "t-2", "--client-id", "c-9",
                       "--sender", "Reviewer", "--external-sender"},
                      {"a2a", "auth", "add-client", "--token", "t-9", "--client-id", "c-9",
                       "--sender", "E\tx", "--external-sender"}});
  EXPECT_EQ(clients_text(), stored);

  // A hand-written row: a short hash is printed whole, a blank type as "registry".
  std::ofstream(a2a_clients_file_path(), std::ios::app) << "abc\tc-hand\tHand\t \tagent.read\t \n";
  text += transcript({{"a2a", "auth", "list-clients"}});
  EXPECT_EQ(text, golden("a2a_clients.txt", state.root()));
  EXPECT_EQ(clients_text().find("t-3b"), std::string::npos) << "the token itself is never stored";
}

// Without the lock one of two simultaneous rewrites would drop the other's client.
TEST_F(CliA2a, SimultaneousAddClientsKeepBoth) {
  // Whether two rewrites really overlap depends on timing, so the race is tried several times.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> adders;
    for (int i = 0; i < 2; ++i) {
      // The loop variables are captured by value, because the loop moves on while the thread is
      // still running.
      adders.emplace_back([round, i] {
        // Ids and tokens are unique over all rounds, for example "c-2-1" with "token-c-2-1", so no
        // add can be refused as a duplicate and a missing client can only be a lost write.
        const std::string id = "c-" + std::to_string(round) + "-" + std::to_string(i);
        const CliRun run = run_cli({"a2a", "auth", "add-client", "--token", "token-" + id,
                                    "--client-id", id, "--sender", "Ext", "--external-sender"});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
      });
    }
    // Joining here keeps each race to two programs. It is also required, since destroying a thread
    // that is still joinable ends the process.
    for (std::thread& adder : adders) adder.join();
  }
  // Rounds share one registry, so four rounds of two adds must leave eight rows.
  EXPECT_EQ(read_a2a_client_registry(a2a_clients_file_path()).size(), 2u * kRounds);
}

TEST_F(CliA2a, ServeRefusalsAndSelfTest) {
  // No token anywhere, no client registry: the refusal names the token file.
  const testing::ScopedEnv no_token("TAMREL_A2A_TOKEN", std::nullopt);
  // The ports lie just outside 1 to 65535 on both sides, are negative, or are no number. run_cli
  // returns only when the program has ended, so each serve line has to come back with a refusal
  // instead of starting to listen.
  EXPECT_EQ(transcript({{"a2a", "serve"},
                        {"a2a", "serve", "--token", "t", "--port", "0"},
                        {"a2a", "serve", "--token", "t", "--port", "65536"},
                        {"a2a", "serve", "--token", "t", "--port", "-1"},
                        {"a2a", "serve", "--token", "t", "--port", "port"},
                        {"a2a", "self-test"}}),
            golden("a2a_serve_refusals.txt", state.root()));
}

TEST_F(CliA2a, SettingsReachTheGatewayCard) {
  // The scheme name is set only in the environment, while the scopes are set there and by an
  // option. One run thus shows both that the environment is used and that "--oauth-scopes" wins
  // over it.
  const testing::ScopedEnv scheme("TAMREL_A2A_AUTH_SCHEME_NAME", "fromEnvironment");
  const testing::ScopedEnv scopes("TAMREL_A2A_AUTH_SCOPES", "env.scope");
  const Json card =
      Json::parse(run_cli({"a2a", "agent-card", "--endpoint", " http://127.0.0.1:9/a2a ",
                           "--oauth-scopes", "b.scope, a.scope,", "--auth-scopes", "ignored"})
                      .out);
  // The endpoint goes into the card as typed, blanks included. Only an endpoint that is wholly
  // blank is replaced by the default, as checked at the end of this test.
  EXPECT_EQ(card["supportedInterfaces"][0]["url"], " http://127.0.0.1:9/a2a ") << card.dump(2);
  // nlohmann::json sorts object keys, so begin() is the alphabetically first scheme, not the first
  // one printed.
  EXPECT_EQ(card["securitySchemes"].begin().key(), "fromEnvironment") << card.dump(2);
  // The quotes are part of the search: if "b.scope, a.scope," had not been split at the commas, no
  // quote would follow b.scope directly.
  EXPECT_NE(card.dump().find("\"b.scope\""), std::string::npos) << card.dump(2);
  EXPECT_EQ(card.dump().find("env.scope"), std::string::npos);
  const Json blank_endpoint = Json::parse(run_cli({"a2a", "agent-card", "--endpoint", " "}).out);
  EXPECT_EQ(blank_endpoint["supportedInterfaces"][0]["url"], "http://127.0.0.1:37661/a2a");
}

TEST_F(CliA2a, TaskAndPushCommandLines) {
  // The log is only appended to: three lines for two tasks, with task-1 written first as working
  // and last as completed. Readers have to fold these lines into one current state for each task.
  A2aTaskRecord record;
  record.id = "task-1";
  record.target_agent = "Builder";
  record.state = "TASK_STATE_WORKING";
  const fs::path log = state.root() / "a2a" / "tasks.jsonl";
  append_a2a_task_log(log, record);
  record.id = "task-2";
  append_a2a_task_log(log, record);
  record.id = "task-1";
  record.state = "TASK_STATE_COMPLETED";
  append_a2a_task_log(log, record);

  // Blank values are tried beside missing ones. The last limit, 99999999999, is made of digits
  // only but does not fit a 32-bit integer, whose largest value is 2147483647.
  EXPECT_EQ(transcript({{"a2a", "get-task"},
                        {"a2a", "get-task", "--id", " "},
                        {"a2a", "get-task", "--id", "task-9"},
                        {"a2a", "discover"},
                        {"a2a", "discover", "--url", "  "},
                        {"a2a", "import", "--name", "x"},
                        {"a2a", "push", "drain", "--limit", "x7"},
                        {"a2a", "push", "drain", "--limit", "99999999999"}}),
            golden("a2a_task_errors.txt", state.root()));

  // Blanks around the id are ignored, and the later of the two task-1 lines decides the state.
  const Json found = Json::parse(run_cli({"a2a", "get-task", "--id", " task-1 "}).out);
  EXPECT_EQ(found["task"]["status"]["state"], "TASK_STATE_COMPLETED");
  const Json listed = Json::parse(run_cli({"a2a", "list-tasks"}).out);
  // This must stop the test on failure, because indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(listed["tasks"].size(), 2u) << listed.dump();
  // task-2 comes first although task-1 was logged before it; the task that was written again last
  // stands last.
  EXPECT_EQ(listed["tasks"][0]["id"], "task-2");
  EXPECT_EQ(listed["tasks"][1]["status"]["state"], "TASK_STATE_COMPLETED");
}

// Pending deliveries of one task, attempted only by the drain command.
TEST_F(CliA2a, PushDrainHonoursItsLimit) {
  // The receiver accepts whatever it is sent, so a delivery needs no second try and each
  // connection stands for one notification.
  testing::LoopbackServer receiver(
      [](const std::string&) { return testing::http_response(200, "{}"); });
  A2aServerOptions options = construct_a2a_server_options();
  // With a limit of zero the fan-out below only queues its deliveries and leaves the sending to
  // the command under test.
  options.immediate_drain_limit = 0;
  A2aTaskRecord record;
  record.id = "task-1";
  record.state = "TASK_STATE_COMPLETED";
  append_task_event(record, record.state, "done", "done");
  append_a2a_task_log(a2a_task_log_path(options), record);
  A2aPushConfigRecord config;
  config.taskId = "task-1";
  config.id = "cfg-1";
  config.url = receiver.url("/push");
  append_push_config_record(push_config_log_path(options), config);
  // A drain started here would compete with the commands for the same deliveries and make both the
  // transcript and the connection count depend on timing.
  ASSERT_FALSE(fan_out_task_push_notifications(options, record).drain_started);

  // A limit is read whole: "1 and more" is no limit and drains nothing.
  EXPECT_EQ(transcript({{"a2a", "push", "drain", "--limit", "1 and more"},
                        {"a2a", "push", "drain", "--limit", "1"},
                        {"a2a", "push", "drain", "--limit", "-4"},
                        {"a2a", "push", "drain"},
                        {"a2a", "push", "drain"}}),
            golden("a2a_push_drain.txt", state.root()));
  // Counted over all five commands. A notification sent again by a later drain would raise the
  // number.
  EXPECT_EQ(receiver.connections().size(), 2u);
}

// SetUp makes directories but no task log, so a missing log has to read as an empty list and not
// as an error.
TEST_F(CliA2a, EmptyTaskLogListsNothing) {
  const CliRun run = run_cli({"a2a", "list-tasks"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{\"tasks\":[]}\n");
}

// Sends that fail or that the gateway refuses come back as tasks, logged all the same. The home
// folder is the test's, so the targeted discovery of an unknown target finds nothing.
TEST_F(CliA2a, FailedSendsAreLoggedAndExitOne) {
  testing::add_agents({testing::sendable_agent("Builder", "codex_cli", "s-1")});
  const EnvironmentOverrides home = {{"HOME", state.dir().path().string()}};
  // The arguments that follow "a2a send", then the state, error code and target agent expected in
  // the printed task.
  struct Case {
    std::vector<std::string> args;
    const char* state;
    const char* code;
    const char* target;
  };
  // The first two cases show that "--to" wins over "--target" unless it is empty, and both lack a
  // sender. In the third, body and text are both blank. The fourth passes these checks, with the
  // blank body giving way to the text, and fails only at finding the target.
  const Case cases[] = {
      {{"--to", "Builder", "--target", "Ghost", "--body", "hi"},
       "TASK_STATE_REJECTED",
       "TAMREL_A2A_SENDER_REQUIRED",
       "Builder"},
      {{"--to", "", "--target", "Ghost", "--body", "hi"},
       "TASK_STATE_REJECTED",
       "TAMREL_A2A_SENDER_REQUIRED",
       "Ghost"},
      {{"--target", "Builder", "--from", "Lead", "--body", " ", "--text", " "},
       "TASK_STATE_REJECTED",
       "TAMREL_A2A_TEXT_REQUIRED",
       "Builder"},
      {{"--to", "Ghost", "--from", "Lead", "--body", " ", "--text", " hi "},
       "TASK_STATE_FAILED",
       "TAMREL_TARGET_NOT_FOUND",
       "Ghost"},
  };
  size_t logged = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"a2a", "send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = run_cli(args, home);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    const Json task = Json::parse(run.out)["task"];
    EXPECT_EQ(task["status"]["state"], c.state) << run.out;
    EXPECT_EQ(task["metadata"]["tamrelErrorCode"], c.code) << run.out;
    EXPECT_EQ(task["metadata"]["tamrelTargetAgent"], c.target) << run.out;
    // Each send, refused or failed, adds exactly one line. The macro evaluates its arguments once,
    // so the increment inside it is sound.
    EXPECT_EQ(read_task_log_lines(state.root() / "a2a" / "tasks.jsonl").size(), ++logged);
  }
  // The last line belongs to the fourth case, whose " hi " was trimmed before it was logged.
  const Json sent = Json::parse(read_task_log_lines(state.root() / "a2a" / "tasks.jsonl").back());
  EXPECT_EQ(sent["history"][0]["parts"][0]["text"], "hi") << sent.dump();
}

// "--stdin" takes the message from standard input, unchanged, whatever "--body" says.
TEST_F(CliA2a, SendReadsStandardInput) {
  // Started directly because run_cli has no way to pass standard input. HOME is redirected here
  // too, since Ghost is again an unknown target.
  const BoundedProcessResult run = run_process_with_input(
      testing::tamrel_program().string(),
      {"a2a", "send", "--to", "Ghost", "--from", "Lead", "--body", "body text", "--stdin"},
      {{"HOME", state.dir().path().string()}}, {}, " from stdin\n", 60000);
  // Only the recorded text matters here, not the outcome of the send. The leading blank and the
  // line break must survive, unlike with "--text".
  const Json task = Json::parse(run.standard_output)["task"];
  EXPECT_EQ(task["history"][0]["parts"][0]["text"], " from stdin\n") << run.standard_output;
}

TEST_F(CliA2a, DiscoverFailureCarriesTheFetchError) {
  // The peer answers every request with 404, so discovery fails on the HTTP status and not on the
  // connection.
  testing::LoopbackServer peer(
      [](const std::string&) { return testing::http_response(404, "{}"); });
  for (const char* command : {"discover", "import"}) {
    const CliRun run = run_cli({"a2a", command, "--url", peer.url("/")});
    EXPECT_EQ(run.exit_code, 1);
    const Json error = Json::parse(run.out)["error"];
    // The conversion to std::string makes this compare characters; two plain char pointers would
    // be compared by address.
    EXPECT_EQ(error["code"], std::string(command) == "discover" ? "TAMREL_A2A_DISCOVERY_FAILED"
                                                                : "TAMREL_A2A_IMPORT_FAILED");
    // value() yields the empty default when the key is absent, so a missing message fails the
    // check just like an empty one.
    EXPECT_FALSE(error.value("message", "").empty()) << run.out;
  }
}

}  // namespace
}  // namespace tamrel
