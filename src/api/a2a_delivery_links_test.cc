#include "api/a2a_delivery_links.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "a2a/tasks/task_store.h"
#include "foundation/beside_work.h"
#include "foundation/state_paths.h"
#include "pipeline/abandoned_deliveries.h"
#include "pipeline/delivery_handoff.h"
#include "pipeline/delivery_request_file.h"
#include "pipeline/delivery_worker.h"
#include "remote/a2a_message_send.h"
#include "support/a2a_fixtures.h"
#include "support/json_lines.h"
#include "support/loopback_server.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

using Json = nlohmann::json;
using testing::http_response;

struct Linked {
  Linked() { link_a2a_gateway_to_deliveries(std::chrono::milliseconds(0)); }
  ~Linked() { unlink_a2a_gateway_from_deliveries(); }
};

DeliveryRequest gateway_request(const A2aTaskRecord& gateway, const AgentRecord& target) {
  DeliveryRequest request;
  request.test_id = gateway.context_id;
  request.message_id = gateway.message_id;
  request.source_context = "a2a_gateway";
  request.target = target;
  request.sender.resolved = true;
  request.sender.sender_agent = "Lead";
  request.sender.sender_node = "local";
  request.final_visible_body = "please review";
  return request;
}

// The caller's task as the caller reads it: GetTask over HTTP+JSON, or over JSON-RPC in either
// version's form.
Json read_task(const testing::A2aServerState& server, const std::string& id,
               const std::string& version = "1.0") {
  if (version == "0.3") {
    const HttpResponse got = server.rpc(
        Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tasks/get"}, {"params", {{"id", id}}}}
            .dump(),
        "0.3");
    return testing::body_json(got)["result"];
  }
  return testing::body_json(server.call("GET", "/a2a/tasks/" + id, "", {{"a2a-version", "1.0"}}));
}

void expect_failed_with(const testing::A2aServerState& server, const std::string& id,
                        const std::string& text) {
  const Json task = read_task(server, id);
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_FAILED") << task.dump();
  EXPECT_EQ(task["status"]["message"]["role"], "ROLE_AGENT") << task.dump();
  EXPECT_EQ(task["status"]["message"]["parts"][0]["text"], text) << task.dump();
  EXPECT_EQ(task["metadata"]["tamrelErrorMessage"], text);
  EXPECT_EQ(task["metadata"]["tamrelEvents"].back()["code"], "delivery_failed");
  const Json old_form = read_task(server, id, "0.3");
  EXPECT_EQ(old_form["status"]["state"], "failed") << old_form.dump();
  EXPECT_EQ(old_form["status"]["message"]["role"], "agent") << old_form.dump();
  EXPECT_EQ(old_form["status"]["message"]["parts"][0]["text"], text);
}

const AgentRecord kReviewer = testing::sendable_agent("Reviewer", "codex_cli", "thread-1");

// A worker whose turn at the target session runs out delivers nothing, and the caller's task
// says so; a send no gateway made, or a gateway task sent to another agent, is left alone.
TEST(GatewayDeliveryEnd, AWorkerWhoseTurnRunsOutFailsTheCallersTask) {
  testing::A2aServerState server;
  const Linked linked;
  const AgentRecord other = testing::sendable_agent("Other", "codex_cli", "thread-2");
  const A2aTaskRecord gateway = testing::stored_task("g", "TASK_STATE_WORKING", kReviewer);
  A2aTaskRecord elsewhere = testing::stored_task("e", "TASK_STATE_WORKING", other);
  server.store_task(gateway);
  server.store_task(elsewhere);

  TargetSessionTurn held = wait_for_target_session_turn(kReviewer, std::chrono::seconds(5));
  ASSERT_TRUE(held.held) << held.error;
  const auto run = [](const DeliveryRequest& request) {
    const std::filesystem::path file = delivery_request_file_name(request.message_id);
    write_delivery_request_file(file, request, "deliver");
    DeliveryWorkerOptions options;
    options.target_session_wait = std::chrono::milliseconds(20);
    ::testing::internal::CaptureStdout();
    const int code = run_delivery_worker(file.string(), false, options);
    ::testing::internal::GetCapturedStdout();
    return code;
  };
  EXPECT_EQ(run(gateway_request(gateway, kReviewer)), 2);
  expect_failed_with(server, "g",
                     "The message was not delivered to Reviewer: an earlier delivery to the same "
                     "provider session did not end in time.");

  // The message id of another agent's task: its task is not this delivery's.
  DeliveryRequest mismatched = gateway_request(elsewhere, kReviewer);
  EXPECT_EQ(run(mismatched), 2);
  // Not a gateway send: nobody's task to end.
  A2aTaskRecord plain = testing::stored_task("p", "TASK_STATE_WORKING", kReviewer);
  server.store_task(plain);
  DeliveryRequest from_cli = gateway_request(plain, kReviewer);
  from_cli.source_context = "cli";
  EXPECT_EQ(run(from_cli), 2);
  for (const char* id : {"e", "p"}) {
    EXPECT_EQ(read_task(server, id)["status"]["state"], "TASK_STATE_WORKING") << id;
  }
  std::vector<Json> answered;
  for (const Json& event : testing::read_json_lines(events_log_path()))
    if (event.value("event_type", "") == "a2a_gateway_task_answered") answered.push_back(event);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["task_id"], "g");
}

// A worker that ended without a result is recorded as failed: the caller's task says the agent
// may have received the message, unless the external agent had taken it as a task of its own
// and was still working on it, which the caller's task then only notes.
TEST(GatewayDeliveryEnd, AnAbandonedWorkerEndsOrNotesTheCallersTask) {
  testing::A2aServerState server;
  const Linked linked;
  const AgentRecord peer = testing::sendable_agent("Peer", "a2a", "http://127.0.0.1:9/rest");
  const A2aTaskRecord lost = testing::stored_task("lost", "TASK_STATE_WORKING", kReviewer);
  const A2aTaskRecord working = testing::stored_task("working", "TASK_STATE_WORKING", peer);
  server.store_task(lost);
  server.store_task(working);
  A2aTaskRecord outbound;
  outbound.id = working.message_id;
  outbound.message_id = working.message_id;
  outbound.target_agent = peer.display_name;
  outbound.target_provider = "a2a";
  outbound.target_provider_session_id = peer.provider_session_id;
  outbound.remote_task_id = "remote-9";
  outbound.state = "TASK_STATE_WORKING";
  append_task_event(outbound, outbound.state, "external_a2a_http_response_accepted", "working");
  server.store_task(outbound);

  for (const auto& [task, target] : {std::pair{lost, kReviewer}, std::pair{working, peer}}) {
    const std::filesystem::path file = delivery_request_file_name(task.message_id);
    write_delivery_request_file(file, gateway_request(task, target), "deliver");
    record_delivery_ended_without_result(file, "delivery_sweep", true);
  }
  expect_failed_with(server, "lost",
                     "The delivery to Reviewer ended without a result (delivery worker ended "
                     "without a result); Reviewer may have received the message.");
  const Json noted = read_task(server, "working");
  EXPECT_EQ(noted["status"]["state"], "TASK_STATE_WORKING") << noted.dump();
  EXPECT_EQ(noted["metadata"]["tamrelRemoteTaskId"], "remote-9");
  const Json& event = noted["metadata"]["tamrelEvents"].back();
  EXPECT_EQ(event["code"], "external_a2a_asking_stopped");
  EXPECT_EQ(event["message"],
            "Tamrel stopped asking the external A2A agent Peer about its task remote-9: the "
            "delivery process ended without a result. A read of this task (GetTask or "
            "ListTasks) asks the agent again, at most once a minute; its answer then ends this "
            "task.");
}

// An agent that answers GetTask in turn from a list (the last answer repeats), recording what it
// was asked.
class LateAgent {
 public:
  explicit LateAgent(std::deque<std::string> answers)
      : answers_(std::move(answers)), server_([this](const std::string& request) {
          const std::lock_guard lock(mutex_);
          asked_.push_back(request.substr(0, request.find("\r\n")));
          std::string answer = answers_.front();
          if (answers_.size() > 1) answers_.pop_front();
          return std::optional<std::string>(answer);
        }) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<std::string> asked() {
    const std::lock_guard lock(mutex_);
    return asked_;
  }
  void answer_next(std::deque<std::string> answers) {
    const std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> answers_;
  std::vector<std::string> asked_;
  testing::LoopbackServer server_;
};

std::string task_answer(const std::string& id, const std::string& state,
                        const std::string& artifact = "") {
  Json task = {{"id", id}, {"contextId", "remote-ctx"}, {"status", {{"state", state}}}};
  if (!artifact.empty())
    task["artifacts"] = Json::array({{{"artifactId", "a"}, {"parts", {{{"text", artifact}}}}}});
  return http_response(200, task.dump());
}

// An agent that finishes after Tamrel stopped asking: the caller's task says that Tamrel stopped
// and how the answer still comes; its reads ask the agent again, at most once an interval, beside
// the read, and take only the asked task's answer, which ends the caller's task with its
// artifact.
TEST(GatewayLateAnswer, AReadOfTheCallersTaskTakesTheAgentsLateAnswer) {
  testing::A2aServerState server;
  const Linked linked;
  LateAgent agent({http_response(200, Json{{"task",
                                            {{"id", "remote-1"},
                                             {"contextId", "remote-ctx"},
                                             {"status", {{"state", "TASK_STATE_WORKING"}}}}}}
                                          .dump()),
                   task_answer("remote-1", "TASK_STATE_WORKING")});
  AgentRecord peer = testing::sendable_agent("Peer", "a2a", agent.url("/rest"));
  testing::add_agents({peer});
  const A2aTaskRecord gateway = testing::stored_task("g", "TASK_STATE_WORKING", peer);
  server.store_task(gateway);

  A2aOutboundSendOptions options = default_a2a_outbound_send_options();
  options.follow_up_bound = std::chrono::milliseconds(30);
  options.follow_up_interval = std::chrono::milliseconds(5);
  const DeliveryResult sent = send_outbound_a2a_message(
      gateway_request(gateway, peer), std::nullopt, {}, nullptr, nullptr, options);
  EXPECT_TRUE(sent.accepted) << sent.error;
  Json task = read_task(server, "g");
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_WORKING");
  const std::string stopped = task["metadata"]["tamrelEvents"].back()["message"];
  EXPECT_EQ(task["metadata"]["tamrelEvents"].back()["code"], "external_a2a_asking_stopped");
  EXPECT_NE(stopped.find("Tamrel stopped asking the external A2A agent Peer about its task "
                         "remote-1: The agent had not finished task remote-1 within 0 s"),
            std::string::npos)
      << stopped;
  EXPECT_NE(stopped.find("A read of this task (GetTask or ListTasks) asks the agent again"),
            std::string::npos);

  // Within the interval of the last ask a read asks nothing.
  const std::size_t asked = agent.asked().size();
  server.options.outbound_task_ask_interval = std::chrono::minutes(1);
  read_task(server, "g");
  ASSERT_TRUE(wait_for_beside_work(std::chrono::seconds(30)));
  EXPECT_EQ(agent.asked().size(), asked);

  // Another task's answer is not taken; the asked task's is, for the next read. A listing asks
  // as GetTask does.
  server.options.outbound_task_ask_interval = std::chrono::milliseconds(0);
  agent.answer_next({task_answer("someone-else", "TASK_STATE_COMPLETED", "not yours"),
                     task_answer("remote-1", "TASK_STATE_COMPLETED", "the late report")});
  const Json listed =
      testing::body_json(server.call("GET", "/a2a/tasks", "", {{"a2a-version", "1.0"}}));
  ASSERT_TRUE(listed["tasks"].is_array()) << listed.dump();
  ASSERT_TRUE(wait_for_beside_work(std::chrono::seconds(30)));
  EXPECT_EQ(agent.asked().size(), asked + 1);
  EXPECT_EQ(read_task(server, "g")["status"]["state"], "TASK_STATE_WORKING");
  ASSERT_TRUE(wait_for_beside_work(std::chrono::seconds(30)));
  const std::vector<std::string> asks = agent.asked();
  ASSERT_EQ(asks.size(), asked + 2);
  EXPECT_EQ(asks.back(), "GET /rest/tasks/remote-1 HTTP/1.1");
  task = read_task(server, "g");
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_COMPLETED") << task.dump();
  EXPECT_EQ(task["artifacts"][0]["parts"][0]["text"], "the late report") << task.dump();
  EXPECT_EQ(task["metadata"]["tamrelReplySenderAgent"], "Peer");
  ASSERT_TRUE(wait_for_beside_work(std::chrono::seconds(30)));
  // A task that is done asks nobody.
  EXPECT_EQ(agent.asked().size(), asked + 2);
  const Json outbound =
      Json::parse(*find_a2a_task(server.task_log(), gateway.message_id), nullptr, false);
  EXPECT_EQ(outbound["status"]["state"], "TASK_STATE_COMPLETED");
}

}  // namespace
}  // namespace tamrel
