/*
 * Runs the reply correlation against a temporary state root with real task, push and event logs.
 * The fixture stores tasks that "Lead" asked of "Worker" and then plays the worker's finished
 * send; the tests read back the task's latest line and the logged events. Local receivers stand
 * for push subscribers, one kind answering and one staying silent. Pushes run beside the call, so
 * a test waits for them before it counts connections or dead letters. The last test goes through
 * the whole MCP request handler instead of the correlation functions.
 */
#include "mcp/a2a_reply_correlation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "a2a/server/server_options.h"
#include "a2a/tasks/push_config.h"
#include "a2a/tasks/push_queue.h"
#include "a2a/tasks/task_store.h"
#include "mcp/framing.h"
#include "mcp/request.h"
#include "support/a2a_fixtures.h"
#include "support/json_lines.h"
#include "support/loopback_server.h"
#include "support/send_fixtures.h"
#include "support/silent_listener.h"
#include "support/test_seams.h"

namespace tamrel {
namespace {

using Json = nlohmann::json;

// Tasks that the gateway sent from "Lead" to "Worker"; the worker answers through the send tool.
class A2aReplyCorrelation : public ::testing::Test {
 protected:
  // The completion's pushes end before the state root goes.
  ~A2aReplyCorrelation() override { EXPECT_TRUE(testing::wait_for_beside_pushes()); }

  // Builds the record without storing it. The context id follows from the task id, so two versions
  // of one task share it.
  static A2aTaskRecord task(const std::string& id, const std::string& state,
                            const std::string& message_id) {
    A2aTaskRecord record;
    record.id = id;
    record.context_id = "ctx-" + id;
    record.target_agent = "Worker";
    record.target_provider = "codex_cli";
    record.requester_client_id = "lead-client";
    record.requester_agent = "Lead";
    record.state = state;
    record.message_id = message_id;
    append_task_event(record, state, "stored", "stored for a test");
    return record;
  }
  // Appends a line, so storing the same id again adds a newer version and leaves the older one
  // findable by its message id.
  void store(const A2aTaskRecord& record) const { append_a2a_task_log(log(), record); }
  static std::filesystem::path log() { return a2a_task_log_path(construct_a2a_server_options()); }

  static std::string arguments(const std::string& receipt, const std::string& to = "Lead") {
    return Json{{"to", to}, {"body", "done"}, {"receiptForMessageId", receipt}}.dump();
  }
  // The spaces around the name show that the event gets it trimmed. The node is left unset and
  // should be logged as "local".
  static McpCallerIdentity worker() {
    McpCallerIdentity identity;
    identity.sender_session_id = "codex_cli:session:worker";
    identity.sender_name = " Worker ";
    identity.sender_provider = "codex_cli";
    return identity;
  }
  // Exit code 0 and an output with a message id line, from which the reply id "reply-1" is parsed.
  static CliRunResult sent() { return {0, "Delivered.\nMessage ID: reply-1\n", ""}; }

  // Failures are swallowed by the function under test, so they show up here as a missing event,
  // not as an exception.
  void correlate(const std::string& receipt) const {
    correlate_reply_with_a2a_task(arguments(receipt), "done", worker(), sent());
  }
  std::vector<Json> correlations() const {
    return testing::events_of_type(state_.events(), "a2a_task_reply_correlation");
  }
  // The result is used without a check, so the task must have been stored first.
  Json latest(const std::string& id) const { return Json::parse(*find_a2a_task(log(), id)); }

  // As a member it is destroyed after the fixture's destructor body, which is why the wait for
  // pushes there comes in time.
  testing::SendStateRoot state_;
};

TEST_F(A2aReplyCorrelation, ReplyTargetMustBeTheRequester) {
  store(task("t1", "TASK_STATE_WORKING", "m1"));
  A2aTaskRecord anonymous = task("t2", "TASK_STATE_WORKING", "m2");
  anonymous.requester_agent = "  ";
  store(anonymous);
  // A cut-off last line must not disturb the lookups of the complete lines before it.
  std::filesystem::create_directories(log().parent_path());
  { std::ofstream(log(), std::ios::app) << "{\"id\":\"t3\",\"messageId\":\n"; }
  struct Case {
    const char* receipt;
    const char* to;
    bool refused;
  };
  const Case cases[] = {
      {"   ", "Someone", false},      // no receipt: no check
      {"unknown", "Someone", false},  // no task carries it
      {"m2", "Someone", false},       // a task without requester never refuses
      {"m1", " lead AGENT ", false},  // the same display-name key
      {"m1", "Other", true},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> refusal = check_a2a_reply_target(arguments(c.receipt), c.to);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.receipt << " to " << c.to;
  }
  // Both names appear trimmed in the text, although the target was passed as " Other ".
  EXPECT_EQ(check_a2a_reply_target(arguments("m1"), " Other "),
            "A2A reply target mismatch: receiptForMessageId m1 belongs to requester 'Lead', but "
            "this MCP send targeted 'Other'.");
}

TEST_F(A2aReplyCorrelation, FirstReplyCompletesAndPushesLaterRepliesChangeNothing) {
  // Answers 200 at once, so each push needs a single attempt and connections can be counted as
  // pushes.
  testing::LoopbackServer receiver(
      [](const std::string&) { return testing::http_response(200, "{}"); });
  store(task("t1", "TASK_STATE_WORKING", "m1"));
  // Subscribes to t1 by its task id, and has to be stored before the reply completes the task.
  A2aPushConfigRecord config;
  config.taskId = "t1";
  config.id = "cfg-1";
  config.url = receiver.url("/push");
  append_push_config_record(push_config_log_path(construct_a2a_server_options()), config);

  correlate("m1");
  const Json done = latest("t1");
  EXPECT_EQ(done["status"]["state"], "TASK_STATE_COMPLETED") << done.dump();
  // The call returns before its pushes have ended, so the connections can be counted only after
  // this wait.
  ASSERT_TRUE(testing::wait_for_beside_pushes());
  const size_t pushes = receiver.connections().size();
  EXPECT_EQ(pushes, 3u);  // the task, its status and its artifact
  std::vector<Json> events = correlations();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reply_message_id"], "reply-1");
  EXPECT_EQ(events[0]["sender_name"], "Worker");
  EXPECT_EQ(events[0]["sender_node"], "local");
  EXPECT_EQ(events[0]["matched_a2a_task"], "true");
  EXPECT_EQ(events[0]["task_id"], "t1");
  EXPECT_EQ(events[0]["task_state"], "TASK_STATE_COMPLETED");
  EXPECT_EQ(events[0]["a2a_prior_task_terminal"], "false");
  EXPECT_EQ(events[0]["a2a_completed_new_task_state"], "true");
  EXPECT_EQ(events[0]["a2a_push_queued"], "3");
  EXPECT_EQ(events[0]["a2a_push_error"], "");

  // Taken after the completion: a second reply to the same receipt must match the task but add no
  // line to its log.
  const size_t lines = read_task_log_lines(log()).size();
  correlate("m1");
  events = correlations();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["matched_a2a_task"], "true");
  EXPECT_EQ(events[1]["a2a_prior_task_terminal"], "true");
  EXPECT_EQ(events[1]["a2a_completed_new_task_state"], "false");
  EXPECT_EQ(events[1]["a2a_push_queued"], "0");
  EXPECT_EQ(read_task_log_lines(log()).size(), lines);
  // Gives a wrongly queued push the time to arrive; comparing at once could miss it.
  ASSERT_TRUE(testing::wait_for_beside_pushes());
  EXPECT_EQ(receiver.connections().size(), pushes);
}

// A subscriber that accepts the push and never answers holds neither the send tool's answer
// nor its event; the pushes go on beside it and end as their attempts say.
TEST_F(A2aReplyCorrelation, TheCompletionDoesNotWaitForTheReceiver) {
  // Holds the connection open without an answer until release() is called.
  testing::SilentListener receiver;
  store(task("t1", "TASK_STATE_WORKING", "m1"));
  A2aPushConfigRecord config;
  config.taskId = "t1";
  config.id = "cfg-1";
  config.url = receiver.url("http", "/push");
  const A2aServerOptions options = construct_a2a_server_options();
  append_push_config_record(push_config_log_path(options), config);

  // The receiver is released much further down, so a call that waited for its answer could not
  // return promptly here.
  correlate("m1");
  EXPECT_EQ(latest("t1")["status"]["state"], "TASK_STATE_COMPLETED");
  const std::vector<Json> events = correlations();
  ASSERT_EQ(events.size(), 1u);
  // Counts what was queued, although nothing has been delivered yet.
  EXPECT_EQ(events[0]["a2a_push_queued"], "3");
  // Makes sure that the first push is really under way; otherwise the missing delivery log below
  // would prove nothing. The 30 seconds are an upper limit.
  ASSERT_TRUE(receiver.wait_for_bytes(std::chrono::seconds(30)));
  // The log appears with the first ended attempt, so its absence shows that the answer came before
  // any attempt had ended.
  EXPECT_FALSE(std::filesystem::exists(push_delivery_log_path(options)))
      << "answered while the receiver holds the first push";
  receiver.release();
  ASSERT_TRUE(testing::wait_for_beside_pushes());
  // Two attempts of each event, as configured, then a dead letter.
  EXPECT_EQ(testing::read_json_lines(push_dead_letter_log_path(options)).size(), 3u);
  // The attempt number stays at 2, the last one made, in a record that was given up.
  for (const PushDeliveryRecord& record : load_push_deliveries(push_pending_path(options))) {
    EXPECT_EQ(record.state, "dead_letter");
    EXPECT_EQ(record.attempt, 2);
  }
}

// The receipt's line is an older version: a follow-up message and its reply came later.
TEST_F(A2aReplyCorrelation, ATaskCompletedByALaterVersionIsNotPushedAgain) {
  testing::LoopbackServer receiver(
      [](const std::string&) { return testing::http_response(200, "{}"); });
  store(task("t1", "TASK_STATE_WORKING", "m1"));
  // The log now holds two lines for t1: m1 with the working state, then m2 with the completed one.
  // The receipt m1 finds the first, so judging by that line alone would take the task for open and
  // push it again.
  A2aTaskRecord follow_up = task("t1", "TASK_STATE_COMPLETED", "m2");
  follow_up.reply_body = "earlier answer";
  store(follow_up);
  A2aPushConfigRecord config;
  config.taskId = "t1";
  config.id = "cfg-1";
  config.url = receiver.url("/push");
  append_push_config_record(push_config_log_path(construct_a2a_server_options()), config);

  correlate("m1");
  const std::vector<Json> events = correlations();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["a2a_prior_task_terminal"], "true");
  EXPECT_EQ(events[0]["a2a_completed_new_task_state"], "false");
  EXPECT_EQ(events[0]["a2a_push_queued"], "0");
  // Without the wait, an empty list could just mean that a push had not arrived yet.
  ASSERT_TRUE(testing::wait_for_beside_pushes());
  EXPECT_TRUE(receiver.connections().empty());
}

TEST_F(A2aReplyCorrelation, ReceiptsThatNameNoTaskChangeNothing) {
  store(task("t1", "TASK_STATE_WORKING", "m1"));
  const size_t lines = read_task_log_lines(log()).size();
  // A blank receipt returns before anything is logged, while an unknown message id below does
  // leave an event, marked as unmatched.
  correlate("   ");
  EXPECT_TRUE(correlations().empty());
  correlate("no-such-message");
  const std::vector<Json> events = correlations();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["matched_a2a_task"], "false");
  EXPECT_EQ(events[0]["task_id"], "");
  EXPECT_EQ(events[0]["a2a_completed_new_task_state"], "false");
  // No line may be added for an unknown receipt, and the unrelated task t1 must keep its state.
  EXPECT_EQ(read_task_log_lines(log()).size(), lines);
  EXPECT_EQ(latest("t1")["status"]["state"], "TASK_STATE_WORKING");
}

// The send tool refuses a reply that would go elsewhere before it registers or sends anything.
TEST_F(A2aReplyCorrelation, SendToolRefusesAMisdirectedReply) {
  std::vector<std::vector<std::string>> commands;
  // Records commands instead of running them. It captures a local by reference, so it has to be
  // taken out again before the test ends.
  set_cli_command_runner_for_testing([&](const std::vector<std::string>& args) {
    commands.push_back(args);
    return 0;
  });
  store(task("t1", "TASK_STATE_WORKING", "m1"));
  // Names the receipt of a task that Lead asked for but addresses the reply to Other.
  const Json request = {{"jsonrpc", "2.0"},
                        {"id", 7},
                        {"method", "tools/call"},
                        {"params",
                         {{"name", "tamrel_send_message"},
                          {"arguments", Json::parse(arguments("m1", "Other"))},
                          {"_meta", {{"senderName", "Worker"}}}}}};
  // The handler writes its answer to std::cout, so the stream's buffer is swapped for one the test
  // can read.
  std::ostringstream out;
  std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
  // Without framing the captured output is bare JSON that can be parsed whole.
  set_current_request_framed(false);
  handle_mcp_request(request.dump(), McpHostConfig{});
  // Restored before the first check, so that later output reaches the console and std::cout does
  // not keep a buffer that dies with this test.
  std::cout.rdbuf(saved);
  set_cli_command_runner_for_testing(nullptr);

  // The refusal arrives as the text of a tool result with exit code 1, in the form of a failed
  // send.
  const std::string answer = Json::parse(out.str())["result"]["content"][0]["text"];
  EXPECT_EQ(
      answer,
      "Tamrel send failed loudly\n\nstderr:\nA2A reply target mismatch: receiptForMessageId m1 "
      "belongs to requester 'Lead', but this MCP send targeted 'Other'.\n\nexit_code: 1")
      << answer;
  // No command ran, so the refusal came before anything was sent.
  EXPECT_TRUE(commands.empty());
  const std::vector<Json> refused =
      testing::events_of_type(state_.events(), "a2a_reply_target_mismatch");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["to"], "Other");
  EXPECT_EQ(refused[0]["receipt_for_message_id"], "m1");
  EXPECT_EQ(refused[0]["receipt_boundary"], "provider_mcp_reply_rejected_before_target_discovery");
  const std::vector<Json> receipts =
      testing::events_of_type(state_.events(), "mcp_inbound_send_receipt");
  // The refused call still leaves one inbound receipt, marked as not accepted, beside the mismatch
  // event.
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["accepted_by_tamrel"], "false");
  // The task stays open, so a reply to the right agent can still complete it.
  EXPECT_EQ(latest("t1")["status"]["state"], "TASK_STATE_WORKING");
}

}  // namespace
}  // namespace tamrel
