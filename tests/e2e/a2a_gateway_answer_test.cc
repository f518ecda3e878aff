// A caller's task through the gateway ends with the answer of the external A2A agent it was sent
// to: a fake agent (one per binding) imported from its card answers the send with a working task
// and GetTask a moment later with its outcome; the caller asks GetTask of its own task through
// the same binding, on `tamrel a2a serve` and on the API's A2A edge, and its push subscriber
// hears of the end. Messages to one agent go side by side, and a send that fails ends its
// caller's task. The delivery workers are the real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/net.h"
#include "registry/registry_transaction.h"
#include "remote/a2a_card_outputs.h"
#include "support/api_server_thread.h"
#include "support/json_lines.h"
#include "support/loopback_server.h"
#include "support/paired_api_server.h"
#include "support/send_fixtures.h"
#include "support/server_process.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kClientToken = "gateway-answer-client-token";
constexpr const char* kPushToken = "gateway-answer-push-token";
// The delivery workers ask after an unfinished task for this long: one GetTask, five seconds on.
constexpr const char* kFollowUpMs = "5000";
// How long a test waits for a task to leave "working": bounded, never a timed assertion.
constexpr auto kAnswerWait = std::chrono::seconds(90);
// Between two asks of a task's state: the API edge lets a client 60 requests a minute.
constexpr auto kAskInterval = std::chrono::milliseconds(500);

std::string request_body(const std::string& request) {
  const std::size_t at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}

// The card of a fake 1.0 agent at `url` on one binding.
std::string fake_agent_card(const std::string& name, const std::string& url,
                            const std::string& binding) {
  const Json card = {
      {"name", name},
      {"description", "A fake agent of the gateway answer tests"},
      {"supportedInterfaces",
       Json::array({{{"url", url}, {"protocolBinding", binding}, {"protocolVersion", "1.0"}}})},
      {"version", "1.0.0"},
      {"capabilities", Json::object()},
      {"defaultInputModes", Json::array({"text/plain"})},
      {"defaultOutputModes", Json::array({"text/plain"})},
      {"skills", Json::array()}};
  return card.dump();
}

// An A2A 1.0 agent on one binding that has not finished when it answers the send: its task is
// working, and GetTask then gives it completed with an artifact, or failed when the text asked
// for a failure.
class FakeA2aAgent {
 public:
  explicit FakeA2aAgent(std::string binding)
      : binding_(std::move(binding)),
        server_([this](const std::string& request) { return answer(request); }) {}

  std::string base_url() const { return server_.url(""); }
  std::string name() const { return "Fake " + binding_ + " Agent"; }
  static std::string artifact_for(const std::string& text) { return "report on: " + text; }

 private:
  bool jsonrpc() const { return binding_ == "JSONRPC"; }

  std::string card() const {
    return fake_agent_card(name(), server_.url(jsonrpc() ? "/rpc" : "/rest"), binding_);
  }

  Json final_task(const std::string& id) {
    const std::string text = texts_[id];
    Json task = {{"id", id}, {"contextId", "remote-context"}};
    if (text.find("please fail") != std::string::npos) {
      task["status"] = {{"state", "TASK_STATE_FAILED"},
                        {"message",
                         {{"messageId", "failure-" + id},
                          {"role", "ROLE_AGENT"},
                          {"parts", Json::array({{{"text", "could not finish"}}})}}}};
    } else {
      task["status"] = {{"state", "TASK_STATE_COMPLETED"}};
      task["artifacts"] = Json::array({{{"artifactId", "report-" + id},
                                        {"name", "report"},
                                        {"parts", Json::array({{{"text", artifact_for(text)}}})}}});
    }
    return task;
  }

  std::optional<std::string> answer(const std::string& request) {
    const std::lock_guard lock(mutex_);
    const std::string line = request.substr(0, request.find("\r\n"));
    if (line.starts_with("GET /.well-known/agent-card.json"))
      return testing::http_response(200, card(), {"Content-Type: application/json"});
    const Json body = Json::parse(request_body(request), nullptr, false);
    const auto sent = [&](const Json& params) {
      const std::string id = "remote-" + std::to_string(++count_);
      std::string text;
      for (const Json& part : params["message"]["parts"]) text += part.value("text", "");
      texts_[id] = text;
      return Json{{"task",
                   {{"id", id},
                    {"contextId", "remote-context"},
                    {"status", {{"state", "TASK_STATE_WORKING"}}}}}};
    };
    if (jsonrpc() && line.starts_with("POST /rpc ") && body.is_object()) {
      const std::string method = body.value("method", "");
      Json result;
      if (method == "SendMessage") result = sent(body["params"]);
      if (method == "GetTask") result = final_task(body["params"].value("id", ""));
      return testing::http_response(
          200, Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}}.dump());
    }
    if (!jsonrpc() && line.starts_with("POST /rest/message:send ") && body.is_object())
      return testing::http_response(200, sent(body).dump());
    if (!jsonrpc() && line.starts_with("GET /rest/tasks/")) {
      const std::string id = line.substr(16, line.find(' ', 16) - 16);
      return testing::http_response(200, final_task(id).dump());
    }
    return testing::http_response(404, R"({"error":"unknown"})");
  }

  std::string binding_;
  std::mutex mutex_;
  int count_ = 0;
  std::map<std::string, std::string> texts_;
  testing::LoopbackServer server_;
};

// How the caller reaches one gateway: where to send, and the curl options of every call.
struct Gateway {
  std::string base;  // ".../a2a"
  std::vector<std::string> curl_options;
};

class A2aGatewayAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (FakeA2aAgent* agent : {&rpc_agent_, &rest_agent_}) {
      const A2aExternalImportResult imported =
          import_a2a_agent_card_from_url(Registry(agents_registry_path()), agent->base_url(),
                                         state_.root() / "a2a" / "external-agent-cards.jsonl", "");
      ASSERT_TRUE(imported.imported) << imported.error;
      ASSERT_EQ(imported.agent.display_name, agent->name());
    }
  }

  testing::CurlResult call(const Gateway& gateway, const std::string& method,
                           const std::string& path, const std::string& body = "",
                           const std::string& version = "1.0") const {
    std::vector<std::string> args = gateway.curl_options;
    args.insert(args.end(), {"-X", method, "-H", "A2A-Version: " + version, "-H",
                             "Content-Type: application/json"});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back(gateway.base + path);
    return testing::run_curl(args);
  }

  // Sends `text` to the agent of `binding` through the same binding of the gateway; the
  // caller's task id.
  std::string send(const Gateway& gateway, const std::string& binding, const std::string& text,
                   bool blocking, const std::string& push_url = "",
                   const std::string& target = "") const {
    const std::string agent =
        target.empty() ? (binding == "JSONRPC" ? rpc_agent_ : rest_agent_).name() : target;
    Json params = {{"message",
                    {{"messageId", "caller-" + std::to_string(++sends_)},
                     {"role", "ROLE_USER"},
                     {"parts", Json::array({{{"text", text}}})}}},
                   {"metadata", {{"targetAgent", agent}}},
                   {"configuration", {{"blocking", blocking}}}};
    if (!push_url.empty()) {
      params["configuration"]["taskPushNotificationConfig"] = {{"url", push_url},
                                                               {"token", kPushToken}};
    }
    const bool jsonrpc = binding == "JSONRPC";
    const testing::CurlResult sent = jsonrpc
                                         ? call(gateway, "POST", "",
                                                Json{{"jsonrpc", "2.0"},
                                                     {"id", "send-" + std::to_string(sends_)},
                                                     {"method", "SendMessage"},
                                                     {"params", params}}
                                                    .dump())
                                         : call(gateway, "POST", "/message:send", params.dump());
    EXPECT_EQ(sent.status, 200) << sent.output;
    // Not const: a missing member reads as null, where a const document's would be an assertion.
    Json answer = Json::parse(sent.body, nullptr, false);
    Json task = answer.is_object() ? (jsonrpc ? answer["result"]["task"] : answer["task"]) : Json();
    if (!task.is_object() || !task["status"].is_object()) {
      ADD_FAILURE() << "no task in the answer: " << sent.output;
      return "";
    }
    EXPECT_EQ(task["status"].value("state", ""), "TASK_STATE_WORKING") << sent.body;
    return task.value("id", "");
  }

  Json get_task(const Gateway& gateway, const std::string& binding, const std::string& id) const {
    if (binding == "JSONRPC") {
      const testing::CurlResult got = call(
          gateway, "POST", "",
          Json{{"jsonrpc", "2.0"}, {"id", "get"}, {"method", "GetTask"}, {"params", {{"id", id}}}}
              .dump());
      const Json answer = Json::parse(got.body, nullptr, false);
      return answer.is_object() && answer.contains("result") ? answer["result"] : Json();
    }
    const testing::CurlResult got = call(gateway, "GET", "/tasks/" + id);
    const Json answer = Json::parse(got.body, nullptr, false);
    return answer.is_object() ? answer : Json();
  }

  // The caller's task once it has left "working", asked through the binding it was sent on.
  Json wait_for_end(const Gateway& gateway, const std::string& binding,
                    const std::string& id) const {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    Json task;
    do {
      task = get_task(gateway, binding, id);
      const std::string state =
          task.is_object() && task["status"].is_object() ? task["status"].value("state", "") : "";
      if (!state.empty() && state != "TASK_STATE_WORKING") return task;
      // Every ask counts against the client's 60 requests a minute.
      std::this_thread::sleep_for(kAskInterval);
    } while (std::chrono::steady_clock::now() < deadline);
    return task;
  }

  // Every binding, blocking or not, completed and failed; the tasks end as the agent's did.
  void check_every_binding(const Gateway& gateway) {
    struct Sent {
      std::string binding;
      std::string text;
      std::string id;
    };
    std::vector<Sent> sent;
    for (const std::string binding : {"JSONRPC", "HTTP+JSON"}) {
      for (const bool blocking : {true, false}) {
        const std::string text = "summarize the log, " + binding + (blocking ? " blocking" : "");
        sent.push_back({binding, text, send(gateway, binding, text, blocking)});
      }
      const std::string failing = "please fail, " + binding;
      sent.push_back({binding, failing, send(gateway, binding, failing, false)});
    }
    for (const Sent& one : sent) {
      SCOPED_TRACE(one.binding + ": " + one.text);
      ASSERT_FALSE(one.id.empty());
      Json task = wait_for_end(gateway, one.binding, one.id);
      EXPECT_EQ(task.value("id", ""), one.id) << task.dump();
      if (one.text.starts_with("please fail")) {
        EXPECT_EQ(task["status"].value("state", ""), "TASK_STATE_FAILED") << task.dump();
        EXPECT_NE(task.dump().find("could not finish"), std::string::npos) << task.dump();
        continue;
      }
      EXPECT_EQ(task["status"].value("state", ""), "TASK_STATE_COMPLETED") << task.dump();
      ASSERT_TRUE(task["artifacts"].is_array() && !task["artifacts"].empty()) << task.dump();
      EXPECT_EQ(task["artifacts"][0]["parts"][0].value("text", ""),
                FakeA2aAgent::artifact_for(one.text))
          << task.dump();
      EXPECT_EQ(task["status"]["message"]["parts"][0].value("text", ""),
                FakeA2aAgent::artifact_for(one.text));
      const std::string sender = one.binding == "JSONRPC" ? rpc_agent_.name() : rest_agent_.name();
      EXPECT_EQ(task["metadata"].value("tamrelReplySenderAgent", ""), sender) << task.dump();
      // A 0.3 client reads the same end in its own form.
      const testing::CurlResult old_form = call(
          gateway, "POST", "",
          Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tasks/get"}, {"params", {{"id", one.id}}}}
              .dump(),
          "0.3");
      Json old_answer = Json::parse(old_form.body, nullptr, false);
      ASSERT_TRUE(old_answer.is_object() && old_answer["result"].is_object()) << old_form.output;
      Json& v03 = old_answer["result"];
      EXPECT_EQ(v03["status"].value("state", ""), "completed") << old_form.body;
      EXPECT_EQ(v03.value("kind", ""), "task") << old_form.body;
      EXPECT_EQ(v03["artifacts"][0]["parts"][0].value("kind", ""), "text") << old_form.body;
      EXPECT_EQ(v03["artifacts"][0]["parts"][0].value("text", ""),
                FakeA2aAgent::artifact_for(one.text));
    }
  }

  testing::SendStateRoot state_;
  // The gateway's tokens are sealed with the user's key, in the configuration folder.
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", (state_.temp() / "config").string()};
  FakeA2aAgent rpc_agent_{"JSONRPC"};
  FakeA2aAgent rest_agent_{"HTTP+JSON"};
  mutable int sends_ = 0;
};

class A2aGatewayAnswerThroughServe : public A2aGatewayAnswer {
 protected:
  void SetUp() override {
    A2aGatewayAnswer::SetUp();
    if (HasFatalFailure()) return;
    const BoundedProcessResult added =
        run_process(testing::tamrel_program().string(),
                    {"a2a", "auth", "add-client", "--token", kClientToken, "--client-id",
                     "answer-client", "--sender", "Tamrel Mailbox", "--external-sender", "--scopes",
                     "agent.read,agent.send,task.read,task.cancel,task.push"});
    ASSERT_EQ(added.exit_code, 0) << added.output;
    const std::uint16_t port = platform::free_loopback_port();
    testing::ServerProcessOptions options;
    options.argv = {testing::tamrel_program().string(), "a2a", "serve", "--port",
                    std::to_string(port)};
    options.environment = {{"TAMREL_A2A_TASK_FOLLOW_UP_MS", follow_up_ms()},
                           {"TAMREL_A2A_TOKEN", std::nullopt}};
    options.ready_text = "Tamrel A2A HTTP server listening on ";
    options.output_dir = state_.temp() / "serve";
    options.name = "a2a-serve";
    server_.emplace(options);
    ASSERT_TRUE(server_->ready()) << server_->describe();
    gateway_.base = "http://127.0.0.1:" + std::to_string(port) + "/a2a";
    gateway_.curl_options = {"-H", std::string("Authorization: Bearer ") + kClientToken};
  }

  virtual std::string follow_up_ms() const { return kFollowUpMs; }

  std::optional<testing::ServerProcess> server_;
  Gateway gateway_;
};

TEST_F(A2aGatewayAnswerThroughServe, TheCallersTaskEndsWithTheAgentsAnswer) {
  check_every_binding(gateway_);
}

// A push configured with the send hears of the task's end, artifact and all.
TEST_F(A2aGatewayAnswerThroughServe, ThePushSubscriberHearsOfTheEnd) {
  testing::LoopbackServer receiver(
      [](const std::string&) { return testing::http_response(200, "{}"); });
  const std::string text = "count the lines";
  const std::string id = send(gateway_, "JSONRPC", text, false, receiver.url("/push"));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_for_end(gateway_, "JSONRPC", id)["status"].value("state", ""),
            "TASK_STATE_COMPLETED");
  // The send's own pushes (the working task) come first; the completed task's follow.
  bool heard = false;
  for (std::size_t count = 1; !heard && count <= 8; ++count) {
    const std::vector<testing::ReceivedConnection> pushes = receiver.wait_for_connections(count);
    if (pushes.size() < count) break;
    const std::string& push = pushes[count - 1].request;
    heard = push.find("TASK_STATE_COMPLETED") != std::string::npos &&
            push.find(FakeA2aAgent::artifact_for(text)) != std::string::npos;
    if (heard) {
      EXPECT_NE(to_lower_ascii(push).find(std::string("x-a2a-notification-token: ") + kPushToken),
                std::string::npos)
          << push;
    }
  }
  EXPECT_TRUE(heard) << "no push of the completed task";
  std::vector<Json> answered;
  for (const Json& event : testing::read_json_lines(state_.events()))
    if (event.value("event_type", "") == "a2a_gateway_task_answered") answered.push_back(event);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["task_id"], id);
  EXPECT_NE(answered[0]["a2a_push_queued"], "0");
}

// Agents of the public A2A JS SDKs (tests/a2a_sdk/agent.mjs) answer the send at once with a
// completed task: the caller's task, which the gateway writes after the hand-off to delivery,
// ends all the same.
TEST_F(A2aGatewayAnswerThroughServe, SdkAgentsThatAnswerAtOnce) {
  const fs::path sdk = testing::source_dir() / "tests" / "a2a_sdk";
  if (!fs::is_directory(sdk / "node_modules" / "@a2a-js" / "sdk"))
    GTEST_SKIP() << "the SDK is installed by scripts/setup.sh (npm ci in tests/a2a_sdk)";
  struct Peer {
    std::string version;
    std::string binding;
  };
  std::vector<std::unique_ptr<testing::ServerProcess>> peers;
  std::vector<std::pair<std::string, std::string>> sent;  // agent, caller's task id
  for (const Peer& peer : {Peer{"1.3", "JSONRPC"}, Peer{"0.3", "HTTP+JSON"}}) {
    SCOPED_TRACE(peer.version + " " + peer.binding);
    testing::ServerProcessOptions options;
    options.argv = {"/usr/bin/node", (sdk / "agent.mjs").string(),
                    "--sdk",         peer.version,
                    "--binding",     peer.binding,
                    "--record",      (state_.temp() / ("sdk-" + peer.version + ".jsonl")).string()};
    options.ready_text = "a2a-sdk-agent listening on ";
    options.output_dir = state_.temp() / ("sdk-" + peer.version);
    options.name = "a2a-sdk-agent";
    peers.push_back(std::make_unique<testing::ServerProcess>(options));
    ASSERT_TRUE(peers.back()->ready()) << peers.back()->describe();
    const std::string& line = peers.back()->ready_line();
    const A2aExternalImportResult imported = import_a2a_agent_card_from_url(
        Registry(agents_registry_path()), line.substr(line.find("http://")),
        state_.root() / "a2a" / "external-agent-cards.jsonl", "");
    ASSERT_TRUE(imported.imported) << imported.error;
    // The caller's binding stays JSON-RPC: the agent's binding is the outbound send's.
    sent.emplace_back(imported.agent.display_name, send(gateway_, "JSONRPC", "hello sdk agent",
                                                        true, "", imported.agent.display_name));
  }
  for (const auto& [agent, id] : sent) {
    SCOPED_TRACE(agent);
    ASSERT_FALSE(id.empty());
    Json task = wait_for_end(gateway_, "JSONRPC", id);
    EXPECT_EQ(task["status"].value("state", ""), "TASK_STATE_COMPLETED") << task.dump();
    EXPECT_EQ(task["status"]["message"]["parts"][0].value("text", ""), "received") << task.dump();
    EXPECT_EQ(task["metadata"].value("tamrelReplySenderAgent", ""), agent);
  }
}

// A JSON-RPC agent that keeps every task working until its third message has arrived, and
// records in order what it was asked.
class ThreeMessageAgent {
 public:
  ThreeMessageAgent() : server_([this](const std::string& request) { return answer(request); }) {}

  static std::string name() { return "Three Message Agent"; }
  std::string base_url() const { return server_.url(""); }
  std::vector<std::string> log() {
    const std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::optional<std::string> answer(const std::string& request) {
    const std::lock_guard lock(mutex_);
    const std::string line = request.substr(0, request.find("\r\n"));
    if (line.starts_with("GET /.well-known/agent-card.json"))
      return testing::http_response(200, fake_agent_card(name(), server_.url("/rpc"), "JSONRPC"),
                                    {"Content-Type: application/json"});
    Json body = Json::parse(request_body(request), nullptr, false);
    if (!body.is_object()) return testing::http_response(400, "{}");
    Json task;
    if (body.value("method", "") == "SendMessage") {
      const std::string id = "remote-" + std::to_string(++sent_);
      log_.push_back("sent " + id);
      task =
          Json{{"task",
                {{"id", id}, {"contextId", "c"}, {"status", {{"state", "TASK_STATE_WORKING"}}}}}};
    } else {
      const std::string id = body["params"].value("id", "");
      const bool done = sent_ >= 3;
      log_.push_back((done ? "completed " : "working ") + id);
      task = {{"id", id},
              {"contextId", "c"},
              {"status", {{"state", done ? "TASK_STATE_COMPLETED" : "TASK_STATE_WORKING"}}}};
      if (done)
        task["artifacts"] = Json::array({{{"artifactId", "a"}, {"parts", {{{"text", id}}}}}});
    }
    return testing::http_response(
        200, Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", task}}.dump());
  }

  std::mutex mutex_;
  int sent_ = 0;
  std::vector<std::string> log_;
  testing::LoopbackServer server_;
};

// Workers that ask after an unfinished task for a minute: the first asks come 2, 6 and 14 s
// after the send.
class A2aGatewayAnswerLongFollowUp : public A2aGatewayAnswerThroughServe {
 protected:
  std::string follow_up_ms() const override { return "60000"; }
};

// Three messages to one agent go out side by side: the second and third reach it while the first
// is still working and its follow-up still asks, so each follow-up takes its task's end. A
// message that waited on another's follow-up would reach the agent only once that follow-up had
// given up, and its caller's task would say so.
TEST_F(A2aGatewayAnswerLongFollowUp, MessagesToOneAgentGoSideBySide) {
  ThreeMessageAgent agent;
  const A2aExternalImportResult imported =
      import_a2a_agent_card_from_url(Registry(agents_registry_path()), agent.base_url(),
                                     state_.root() / "a2a" / "external-agent-cards.jsonl", "");
  ASSERT_TRUE(imported.imported) << imported.error;
  std::vector<std::string> ids;
  for (const char* text : {"first", "second", "third"})
    ids.push_back(send(gateway_, "JSONRPC", text, false, "", ThreeMessageAgent::name()));
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(id.empty());
    Json task = wait_for_end(gateway_, "JSONRPC", id);
    EXPECT_EQ(task["status"].value("state", ""), "TASK_STATE_COMPLETED") << task.dump();
    for (const Json& event : task["metadata"]["tamrelEvents"])
      EXPECT_NE(event.value("code", ""), "external_a2a_asking_stopped") << task.dump();
  }
  const std::vector<std::string> log = agent.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& entry) { return entry.starts_with("completed "); }),
            3)
      << join_strings(log, " ");
}

// A send that ends without an answer the agent can be followed by ends the caller's task, with
// a status message a standard client shows: an agent that closes the connection, and one refused
// before any request.
TEST_F(A2aGatewayAnswerThroughServe, AFailedSendEndsTheCallersTask) {
  testing::LoopbackServer closing(
      [&closing](const std::string& request) -> std::optional<std::string> {
        if (request.starts_with("GET /.well-known/agent-card.json"))
          return testing::http_response(
              200, fake_agent_card("Closing Agent", closing.url("/rpc"), "JSONRPC"),
              {"Content-Type: application/json"});
        return std::string();
      });
  const fs::path cards = state_.root() / "a2a" / "external-agent-cards.jsonl";
  ASSERT_TRUE(
      import_a2a_agent_card_from_url(Registry(agents_registry_path()), closing.url(""), cards, "")
          .imported);
  // A row whose credentials would go to a plain HTTP URL: refused before any request.
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(mutate_agents(
                  Registry(agents_registry_path()),
                  [this](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
                    for (AgentRecord& row : rows) {
                      if (row.display_name != rest_agent_.name()) continue;
                      row.aliases.push_back("a2a:auth-scheme=http-bearer");
                      row.aliases.push_back("a2a:bearer-token-env=TAMREL_TEST_NO_SUCH_TOKEN");
                    }
                    return true;
                  },
                  options)
                  .outcome == RegistryMutationOutcome::committed);
  struct Case {
    std::string agent;
    std::string text;  // a part of the status message
  };
  const Case cases[] = {
      {"Closing Agent",
       "The agent closed the connection without an answer (no HTTP response from 127.0.0.1"},
      {rest_agent_.name(),
       "The message was not sent to the agent: A2A credentials will not be sent to a non-HTTPS "
       "service URL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    const std::string id = send(gateway_, "JSONRPC", "hello", false, "", c.agent);
    ASSERT_FALSE(id.empty());
    Json task = wait_for_end(gateway_, "HTTP+JSON", id);
    EXPECT_EQ(task["status"].value("state", ""), "TASK_STATE_FAILED") << task.dump();
    const std::string shown = task["status"]["message"]["parts"][0].value("text", "");
    EXPECT_EQ(task["status"]["message"].value("role", ""), "ROLE_AGENT") << task.dump();
    EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
    EXPECT_EQ(task["metadata"].value("tamrelErrorMessage", ""), shown);
  }
}

// The API's A2A edge over TLS, with an access token from a pairing.
class A2aGatewayAnswerThroughApi : public A2aGatewayAnswer {
 protected:
  void SetUp() override {
    A2aGatewayAnswer::SetUp();
    if (HasFatalFailure()) return;
    testing::ServerProcessOptions options;
    options.environment = {{"TAMREL_A2A_TASK_FOLLOW_UP_MS", kFollowUpMs}};
    api_.emplace(state_.temp(), "answer-node", options);
    ASSERT_TRUE(api_->failure().empty()) << api_->failure();
    gateway_.base = api_->base() + "/a2a";
    gateway_.curl_options = {"--cacert", api_->ca_file().string(), "-H",
                             "Authorization: Bearer " + api_->token()};
  }

  std::optional<testing::PairedApiServer> api_;
  Gateway gateway_;
};

TEST_F(A2aGatewayAnswerThroughApi, TheCallersTaskEndsWithTheAgentsAnswer) {
  check_every_binding(gateway_);
}

}  // namespace
}  // namespace tamrel
