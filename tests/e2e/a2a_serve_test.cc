// The real `tamrel a2a serve` on a free loopback port: the public A2A JS SDK's clients (1.3.0
// and 0.3.14, tests/a2a_sdk/client.mjs) against it, an external SDK agent reached through the
// a2a commands, and an A2A task completed by its target agent's reply through the MCP send tool.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "a2a/server/server_options.h"
#include "a2a/tasks/agent_cards.h"
#include "foundation/process_run.h"
#include "foundation/text.h"
#include "platform/net.h"
#include "support/api_server_thread.h"
#include "support/json_lines.h"
#include "support/loopback_server.h"
#include "support/mcp_process.h"
#include "support/send_fixtures.h"
#include "support/server_process.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Given to `serve` itself with `--token`. Kept different from kClientToken, which is stored with
// `add-client`, so a test for one way of authenticating cannot pass on the credential of the
// other.
constexpr const char* kToken = "serve-test-token";
constexpr const char* kClientToken = "serve-test-client-token";
// Must stay lower case: check_sdk_client lowers the whole received request before it looks for
// this value, so a capital letter here would make that search fail.
constexpr const char* kPushToken = "push-secret-1";
// Shared by reviewer_ and by the `_meta` of the MCP calls, so the reply in the MCP test comes from
// the same session that the Reviewer agent is registered with.
constexpr const char* kReviewerSession = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Taken from the source tree, not the build folder, because node_modules is installed beside the
// scripts there.
fs::path sdk_dir() {
  return testing::source_dir() / "tests" / "a2a_sdk";
}

// Runs one command to its end. Callers parse JSON from `standard_output` and use `output` only in
// failure messages.
BoundedProcessResult tamrel(const std::vector<std::string>& args) {
  return run_process(testing::tamrel_program().string(), args);
}

// Fixture for one isolated state folder with the Reviewer in it. A test registers clients first if
// it needs them, then calls start(), and only then uses base_url() or agent_url(), since both are
// built from the port that start() picks. A test that needs no server leaves server_ empty.
class A2aServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(sdk_dir() / "node_modules" / "@a2a-js" / "sdk"))
        << "the SDK is installed by scripts/setup.sh (npm ci in tests/a2a_sdk)";
    testing::add_agents({reviewer_});
  }

  // `tamrel a2a serve` with the fake delivery worker, so no provider program runs.
  void start(const std::vector<std::string>& extra) {
    // Chosen anew on each start, so a second start in one test changes what base_url() and
    // agent_url() return.
    port_ = platform::free_loopback_port();
    testing::ServerProcessOptions options;
    options.argv = {testing::tamrel_program().string(), "a2a", "serve", "--port",
                    std::to_string(port_)};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    // These apply to the server process. TAMREL_A2A_TOKEN is given as nullopt, not as text,
    // because tests that authenticate supply their token through `extra` or the client registry.
    options.environment = {
        {"TAMREL_EXE", testing::fixture_program("fake_delivery_worker").string()},
        {"TAMREL_FAKE_WORKER_MODE", "exit_0"},
        {"TAMREL_A2A_TOKEN", std::nullopt}};
    options.ready_text = "Tamrel A2A HTTP server listening on ";
    options.output_dir = state_.temp() / "serve";
    options.name = "a2a-serve";
    server_.emplace(options);
    ASSERT_TRUE(server_->ready()) << server_->describe();
    EXPECT_EQ(server_->ready_line(),
              "Tamrel A2A HTTP server listening on 127.0.0.1:" + std::to_string(port_));
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/a2a"; }
  // Builds the Reviewer's endpoint with the program's own URL and id functions, so the test does
  // not repeat their format. Only base_url differs from the constructed options, and it has to
  // match the running server.
  std::string agent_url() const {
    A2aServerOptions options = construct_a2a_server_options();
    options.base_url = base_url();
    return exposed_agent_endpoint_url(options, exposed_a2a_agent_id(reviewer_));
  }

  // The script's lines by step. An exchange fails only where `blocked` names it, with the
  // local code the server answered.
  std::map<std::string, Json> run_sdk_client(const std::string& sdk, const std::string& token,
                                             const std::string& receiver,
                                             const std::map<std::string, std::string>& blocked) {
    // The exit code is checked with EXPECT, not ASSERT, because ASSERT needs a function that
    // returns void. The steps printed before a failure are therefore still parsed and checked.
    const BoundedProcessResult run =
        run_process("/usr/bin/node", {(sdk_dir() / "client.mjs").string(), "--sdk", sdk,
                                      "--gateway", base_url(), "--agent", agent_url(), "--token",
                                      token, "--receiver", receiver, "--push-token", kPushToken});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::map<std::string, Json> steps;
    for (const std::string& line : split_string(run.standard_output, '\n')) {
      // Parsing without exceptions gives a discarded value for text that is not JSON, so the empty
      // piece after the last newline and any stray output are skipped by the object test.
      const Json entry = Json::parse(line, nullptr, false);
      if (!entry.is_object()) continue;
      const std::string step = entry.value("step", "");
      const auto expected = blocked.find(step);
      if (expected == blocked.end()) {
        EXPECT_FALSE(entry.contains("error")) << "exchange failed: " << line;
      } else {
        // The expected code only has to occur within the error text. A blocked step that succeeded
        // has no "error", so the search runs on an empty string and the check fails.
        EXPECT_NE(entry.value("error", "").find(expected->second), std::string::npos) << line;
      }
      // Keyed by step name, so if a step is printed twice the later line wins.
      steps[step] = entry;
    }
    return steps;
  }

  // Every exchange the version offers, over each binding, and the pushes of the cancel.
  void check_sdk_client(const std::string& sdk, const std::string& token) {
    // Must exist before the client runs, since its URL is handed to the script. It answers 200 to
    // each push and keeps the requests for the checks at the end.
    testing::LoopbackServer receiver(
        [](const std::string&) { return testing::http_response(200, "{}"); });
    // Both versions' clients complete every exchange: the 0.3 push configuration methods and
    // the 0.3 HTTP+JSON binding are read in their own forms.
    const std::map<std::string, std::string> blocked;
    // Not const, because operator[] is used below. A step the script did not print becomes a null
    // entry, on which value() throws, so it still ends the test as a failure.
    std::map<std::string, Json> steps = run_sdk_client(sdk, token, receiver.url("/push"), blocked);
    EXPECT_EQ(steps["gateway-card"].value("name", ""), "Tamrel Local A2A Gateway");
    for (const std::string binding : {"JSONRPC", "HTTP+JSON"}) {
      SCOPED_TRACE(binding);
      if (blocked.contains("send-" + binding)) continue;
      // The id ties the steps of one binding together: for JSONRPC, the id from "send-JSONRPC"
      // must come back in "get-JSONRPC" and, with 1.3, be among the ids of "list-JSONRPC". It is
      // checked for being non-empty first, so two missing ids cannot count as a match.
      const std::string id = steps["send-" + binding].value("id", "");
      EXPECT_FALSE(id.empty()) << steps["send-" + binding].dump();
      EXPECT_EQ(steps["send-" + binding].value("kind", ""), "task");
      EXPECT_EQ(steps["get-" + binding].value("id", ""), id);
      EXPECT_EQ(steps["send-two-parts-" + binding]["texts"], Json({"first part", "second part"}))
          << steps["send-two-parts-" + binding].dump();
      if (sdk == "1.3") {
        const Json ids = steps["list-" + binding]["ids"];
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << ids.dump();
      }
      if (!blocked.contains("set-push-" + binding)) {
        EXPECT_EQ(steps["set-push-" + binding].value("url", ""), receiver.url("/push"));
        EXPECT_EQ(steps["get-push-" + binding].value("url", ""), receiver.url("/push"));
      }
      // The versions spell the state differently, and lowering the case leaves two forms:
      // "task_state_canceled" for 1.3 and "canceled" for 0.3.
      EXPECT_EQ(to_lower_ascii(steps["cancel-" + binding].value("state", "")),
                sdk == "1.3" ? "task_state_canceled" : "canceled")
          << steps["cancel-" + binding].dump();
    }
    // 1.3 names the interface version it chose with every request; 0.3 sends none.
    EXPECT_EQ(steps["done"]["versions"], Json(sdk == "1.3" ? Json{"1.0"} : Json{""}));
    // One cancel for each of the two bindings gives at least two pushes. The checks below accept
    // more, but each one received has to pass.
    const std::vector<testing::ReceivedConnection> pushes = receiver.wait_for_connections(2);
    if (sdk != "1.3") {
      // A 0.3 receiver reads the 0.3 Task object itself.
      ASSERT_GE(pushes.size(), 2u);
      for (const testing::ReceivedConnection& push : pushes) {
        // The request is raw HTTP, so the body starts after the blank line: if "\r\n\r\n" is found
        // at 200, the JSON starts at 204.
        const Json body =
            Json::parse(push.request.substr(push.request.find("\r\n\r\n") + 4), nullptr, false);
        EXPECT_EQ(body.value("kind", ""), "task") << push.request;
        EXPECT_EQ(body["status"].value("state", ""), "canceled") << push.request;
      }
      return;
    }
    ASSERT_GE(pushes.size(), 2u);
    // Header names are case-insensitive in HTTP, so the whole request is lowered before the search
    // for the token header.
    for (const testing::ReceivedConnection& push : pushes) {
      EXPECT_NE(
          to_lower_ascii(push.request).find("x-a2a-notification-token: " + std::string(kPushToken)),
          std::string::npos)
          << push.request;
    }
  }

  // Stores the token with its sender and scopes, so `serve` needs none of them as arguments. The
  // scopes equal those that the local-token tests pass, which lets both kinds run the same
  // check_sdk_client. The tests here call it before start().
  void add_client(const std::string& token, const std::string& id, const std::string& sender) {
    const BoundedProcessResult added = tamrel(
        {"a2a", "auth", "add-client", "--token", token, "--client-id", id, "--sender", sender,
         "--external-sender", "--scopes", "agent.read,agent.send,task.read,task.cancel,task.push"});
    ASSERT_EQ(added.exit_code, 0) << added.output;
  }

  // Declared before config_, whose initializer reads state_.temp(); members are built in
  // declaration order.
  testing::SendStateRoot state_;
  // The client registry's tokens are sealed with the user's key, in the configuration folder.
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", (state_.temp() / "config").string()};
  AgentRecord reviewer_ = testing::sendable_agent("Reviewer", "claude_code_cli", kReviewerSession);
  std::uint16_t port_ = 0;
  // Declared last so that it is destroyed first, while the state and configuration folders still
  // exist. Optional because a test may start it later, restart it or not use it.
  std::optional<testing::ServerProcess> server_;
};

// The token, sender and scopes all come from the command line here, with no client registered.
TEST_F(A2aServe, Sdk13ClientWithTheLocalToken) {
  start({"--token", kToken, "--sender", "SDK Client", "--scopes",
         "agent.read,agent.send,task.read,task.cancel,task.push"});
  check_sdk_client("1.3", kToken);
}

// Same exchanges as with the local token, but `serve` gets no credentials as arguments and must
// find the client in the registry.
TEST_F(A2aServe, Sdk13ClientOfTheClientRegistry) {
  add_client(kClientToken, "sdk-client", "SDK Client");
  start({});
  check_sdk_client("1.3", kClientToken);
}

// The 0.3 client has no list step to check, and its pushes are judged by the body, not by the
// token header.
TEST_F(A2aServe, Sdk03ClientWithTheLocalToken) {
  start({"--token", kToken, "--sender", "SDK Client", "--scopes",
         "agent.read,agent.send,task.read,task.cancel,task.push"});
  check_sdk_client("0.3", kToken);
}

// Completes the four combinations of SDK version and credential source.
TEST_F(A2aServe, Sdk03ClientOfTheClientRegistry) {
  add_client(kClientToken, "sdk-client", "SDK Client");
  start({});
  check_sdk_client("0.3", kClientToken);
}

// Without "--no-auth" a credential is needed; with it none is, and the banner says so.
TEST_F(A2aServe, BannerNamesTheAuthMode) {
  // Polls because start() returns once the ready line is seen, and the auth line may come later.
  // The added newline makes sure the full line was printed, not just its beginning.
  const auto printed = [&](const std::string& line) {
    return testing::wait_until(
        [&] { return server_->standard_output().find(line + "\n") != std::string::npos; });
  };
  start({"--no-auth"});
  EXPECT_TRUE(printed("A2A HTTP auth: disabled by explicit local flag")) << server_->describe();
  // Sent without an Authorization header, so a 200 shows that no credential was needed.
  const testing::CurlResult card = testing::run_curl({base_url() + "/.well-known/agent-card.json"});
  EXPECT_EQ(card.status, 200) << card.output;
  // Compares the text, including the space after the colon. The closing quote matters: an agent's
  // longer URL that merely begins with the base URL does not match.
  EXPECT_NE(card.body.find("\"url\": \"" + base_url() + "\""), std::string::npos) << card.body;
  // Ends the first server before the next one starts with the same name and output folder.
  server_.reset();
  start({"--token", kToken});
  EXPECT_TRUE(printed("A2A HTTP auth: required")) << server_->describe();
}

// An A2A client bound to the built-in mailbox asks the Reviewer; the Reviewer answers through
// the MCP send tool with the receipt of the task's message, which completes and pushes the task.
TEST_F(A2aServe, ReplyThroughTheMcpSendToolCompletesAndPushesTheTask) {
  // The sender bound to this client becomes the task's requester, so "Tamrel Mailbox" is the
  // address the Reviewer has to reply to below.
  add_client(kClientToken, "mailbox-client", "Tamrel Mailbox");
  start({});
  testing::LoopbackServer receiver(
      [](const std::string&) { return testing::http_response(200, "{}"); });
  // The push configuration travels inside the send request, so the task has its receiver from the
  // start and no separate call is needed to set it.
  const Json request = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "SendMessage"},
                        {"params",
                         {{"message",
                           {{"messageId", "client-msg-1"},
                            {"role", "ROLE_USER"},
                            {"parts", Json::array({{{"text", "please review"}}})}}},
                          {"configuration",
                           {{"taskPushNotificationConfig",
                             {{"url", receiver.url("/push")}, {"token", kPushToken}}}}}}}};
  const testing::CurlResult sent =
      testing::run_curl({"-X", "POST", "-H", std::string("Authorization: Bearer ") + kClientToken,
                         "-H", "A2A-Version: 1.0", "-H", "Content-Type: application/json", "--data",
                         request.dump(), agent_url()});
  ASSERT_EQ(sent.status, 200) << sent.output;
  const std::string task_id = Json::parse(sent.body)["result"]["task"].value("id", "");
  ASSERT_FALSE(task_id.empty()) << sent.body;
  // Each call runs a new `get-task` process, so it shows the task's current state as another
  // process sees it, not a copy kept by the test.
  const auto task = [&] {
    const BoundedProcessResult found = tamrel({"a2a", "get-task", "--id", task_id});
    return Json::parse(found.standard_output)["task"];
  };
  // This id is what the Reviewer later passes as receiptForMessageId, which links the reply to the
  // task.
  const std::string message_id = task()["metadata"].value("tamrelMessageId", "");
  ASSERT_FALSE(message_id.empty()) << task().dump();
  EXPECT_EQ(task()["metadata"]["tamrelRequesterAgent"], "Tamrel Mailbox");
  // A baseline, since pushes may already have arrived for the new task. With 1 here, the wait
  // below asks for 2.
  const size_t pushes_before = receiver.connections().size();

  testing::TempDir mcp_dir;
  // Starts one MCP server process per reply and feeds it a single call. All replies carry the same
  // message_id, so the three calls below differ only in recipient and body.
  const auto reply = [&](const std::string& to, const std::string& body) {
    const Json call = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params",
         {{"name", "tamrel_send_message"},
          {"arguments", {{"to", to}, {"body", body}, {"receiptForMessageId", message_id}}},
          {"_meta", {{"claude.sessionId", kReviewerSession}, {"senderName", "Reviewer"}}}}}};
    const testing::McpProcessOutcome outcome = testing::run_tamrel_with_input(
        mcp_dir, {"mcp-server", "--host", "claude-code-cli", "--provider", "claude_code_cli"},
        call.dump() + "\n");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    const Json answer = Json::parse(outcome.stdout_text, nullptr, false);
    // Output that is not JSON is returned as it stands, so the caller's prefix check fails and
    // prints what the process really wrote.
    return answer.is_discarded() ? outcome.stdout_text
                                 : answer["result"]["content"][0].value("text", "");
  };
  const std::string first = reply("Tamrel Mailbox", "review done");
  EXPECT_TRUE(first.starts_with("Tamrel MCP-to-Tamrel handoff receipt")) << first;
  // Kept as a snapshot: the status must still equal this one after the second reply.
  const Json completed = task();
  EXPECT_EQ(completed["status"]["state"], "TASK_STATE_COMPLETED") << completed.dump();
  EXPECT_NE(completed.dump().find("review done"), std::string::npos) << completed.dump();
  const size_t pushes_after = receiver.wait_for_connections(pushes_before + 1).size();
  EXPECT_GT(pushes_after, pushes_before);
  // Events are read back as JSON, but their values are strings, hence the comparisons with "true"
  // and "0" in quotes.
  std::vector<Json> correlated =
      testing::events_of_type(state_.events(), "a2a_task_reply_correlation");
  ASSERT_EQ(correlated.size(), 1u);
  EXPECT_EQ(correlated[0]["task_id"], task_id);
  EXPECT_EQ(correlated[0]["a2a_completed_new_task_state"], "true");
  EXPECT_NE(correlated[0]["a2a_push_queued"], "0");

  // A second reply changes nothing and pushes nothing.
  EXPECT_TRUE(reply("Tamrel Mailbox", "again").starts_with("Tamrel MCP-to-Tamrel handoff"));
  correlated = testing::events_of_type(state_.events(), "a2a_task_reply_correlation");
  // The second reply is recorded too, so the count grows to two and index 1 is the new event. It
  // reports that the task had already ended and that this reply did not complete it.
  ASSERT_EQ(correlated.size(), 2u);
  EXPECT_EQ(correlated[1]["a2a_prior_task_terminal"], "true");
  EXPECT_EQ(correlated[1]["a2a_completed_new_task_state"], "false");
  EXPECT_EQ(task()["status"], completed["status"]);
  EXPECT_EQ(receiver.connections().size(), pushes_after);

  // A reply addressed elsewhere is refused before anything is sent. The earlier messages reach
  // the mailbox through detached workers: counted once both are there.
  const size_t mailbox =
      testing::wait_for_mailbox_messages(state_.root(), testing::kMailboxArrivalWait, 2).size();
  EXPECT_EQ(mailbox, 2u);
  // The receipt names a message that came from the mailbox, so another recipient does not fit it.
  // The refusal is checked three ways: by the answer's text, by one mismatch event and by an
  // unchanged mailbox count.
  const std::string refused = reply("Someone Else", "misdirected");
  EXPECT_TRUE(refused.starts_with("Tamrel send failed loudly")) << refused;
  EXPECT_EQ(testing::events_of_type(state_.events(), "a2a_reply_target_mismatch").size(), 1u);
  EXPECT_EQ(testing::wait_for_mailbox_messages(state_.root(), {}).size(), mailbox);
}

// An agent served by the SDK's own express server, found and imported with the a2a commands,
// reached with `tamrel send`, and its outbound task listed.
TEST_F(A2aServe, ExternalAgentThroughTheCommands) {
  // Does not call start(): here Tamrel is the client and the SDK agent is the server. Being a
  // local, `peer` ends before the fixture's state folder, which holds its output and record file,
  // is destroyed.
  testing::ServerProcessOptions options;
  options.argv = {"/usr/bin/node", (sdk_dir() / "agent.mjs").string(),
                  "--sdk",         "1.3",
                  "--binding",     "JSONRPC",
                  "--record",      (state_.temp() / "peer.jsonl").string()};
  options.ready_text = "a2a-sdk-agent listening on ";
  options.output_dir = state_.temp() / "peer";
  options.name = "a2a-sdk-agent";
  testing::ServerProcess peer(options);
  ASSERT_TRUE(peer.ready()) << peer.describe();
  const std::string base = peer.ready_line().substr(peer.ready_line().find("http://"));

  const BoundedProcessResult discovered = tamrel({"a2a", "discover", "--url", base});
  ASSERT_EQ(discovered.exit_code, 0) << discovered.output;
  EXPECT_EQ(Json::parse(discovered.standard_output)["agentCard"]["name"], "SDK 1.3 JSONRPC Agent");
  // The name given here is the one that `send --to` uses below. Discovery before it only has to
  // show the agent's card.
  const BoundedProcessResult imported =
      tamrel({"a2a", "import", "--url", base, "--name", "Sdk Peer"});
  ASSERT_EQ(imported.exit_code, 0) << imported.output;
  const Json answer = Json::parse(imported.standard_output);
  EXPECT_EQ(answer["imported"], true);
  EXPECT_EQ(answer["agent"]["provider"], "a2a");

  const BoundedProcessResult sent =
      tamrel({"send", "--to", "Sdk Peer", "--from", "Console", "--body", "hello peer"});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  // The outcome is waited for before the tasks are listed, so the list is read after the peer has
  // accepted the message.
  EXPECT_EQ(testing::wait_for_delivery_result(state_, "a2a").value("state", ""),
            "accepted_by_provider");
  const Json listed = Json::parse(tamrel({"a2a", "list-tasks"}).standard_output);
  // Exactly one task is expected because the state folder belongs to this test and only one
  // message was sent.
  ASSERT_EQ(listed["tasks"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["tasks"][0]["metadata"]["tamrelTargetProvider"], "a2a");
  EXPECT_EQ(listed["tasks"][0]["status"]["state"], "TASK_STATE_COMPLETED");
}

}  // namespace
}  // namespace tamrel
