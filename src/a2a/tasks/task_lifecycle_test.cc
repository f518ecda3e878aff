/*
 * Pins down how a stored task moves on when it is cancelled, answered by an external agent or
 * completed by a provider's reply, and what a create through a provider factory returns. The log
 * tests store task versions, call one lifecycle function and compare both the returned record and
 * the number of log lines, because a new version shows as one more line and a refusal as none.
 * Several store two versions of one task, so that the message id an answer names sits only in the
 * older one. The create tests put a faked provider result into the workflow and then look at the
 * request the workflow was handed.
 */
#include "a2a/tasks/task_lifecycle.h"

#include <gtest/gtest.h>

#include "a2a/tasks/task_store.h"
#include "support/a2a_fixtures.h"

namespace tamrel {
namespace {

using testing::sendable_agent;
using testing::stored_task;

// Replies below name this agent by its display name or by its session id s-1, and both must count
// as the target of a task sent to it.
const AgentRecord kReviewer = sendable_agent("Reviewer", "codex_cli", "s-1");

// The padded body shows that completion trims the text it stores, and the empty node shows what
// stands in for a node the reply does not give.
A2aProviderReply reply_to(const std::string& message_id, const std::string& sender) {
  return A2aProviderReply{message_id, "reply-1", sender, "", "  the answer  "};
}

// Covers the three outcomes of a cancel: an open task gets one new version, a cancelled one comes
// back as it is, and a completed or unknown one gives nothing.
TEST(TaskCancel, CancelsOnlyOpenTasks) {
  testing::A2aServerState server;
  A2aTaskRecord open = stored_task("open", "TASK_STATE_WORKING", kReviewer);
  // An open task can still carry an error from earlier; the cancelled version must not show it as
  // the cause of its end.
  open.error_code = "X";
  open.error_message = "old error";
  server.store_task(open);
  server.store_task(stored_task("gone", "TASK_STATE_CANCELED", kReviewer));
  server.store_task(stored_task("done", "TASK_STATE_COMPLETED", kReviewer));
  const size_t lines = server.task_lines().size();

  // A reason of nothing but spaces counts as no reason, so the event takes kDefaultCancelReason.
  const std::optional<A2aTaskRecord> cancelled = cancel_a2a_task(server.task_log(), "open", "   ");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, "TASK_STATE_CANCELED");
  EXPECT_EQ(cancelled->error_code, "");
  EXPECT_EQ(cancelled->error_message, "");
  EXPECT_EQ(cancelled->message_id, "msg-open");
  // The stored task starts with one event, so the cancel adds exactly one and keeps the earlier
  // one before it.
  ASSERT_EQ(cancelled->events.size(), 2u);
  EXPECT_EQ(cancelled->events[1].code, "canceled_by_a2a_client");
  EXPECT_EQ(cancelled->events[1].message, kDefaultCancelReason);
  EXPECT_EQ(server.task_lines().size(), lines + 1);
  // Reads the log again, since the returned record alone would not prove that the cancelled
  // version is the one later readers find.
  EXPECT_EQ(parse_a2a_task_record(*find_a2a_task(server.task_log(), "open"))->state,
            "TASK_STATE_CANCELED");

  // A repeated cancel succeeds without a trace: the task keeps its single event and the new reason
  // is not recorded.
  const std::optional<A2aTaskRecord> again = cancel_a2a_task(server.task_log(), "gone", "why");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->events.size(), 1u);
  EXPECT_FALSE(cancel_a2a_task(server.task_log(), "done", ""));
  EXPECT_FALSE(cancel_a2a_task(server.task_log(), "missing", ""));
  // Still one line more than at the start, so none of the three later calls wrote a version.
  EXPECT_EQ(server.task_lines().size(), lines + 1);
}

// Gateway tasks stored for this agent and the records from outbound_of share its name and session
// id, which is what lets the target check accept the answer.
const AgentRecord kPeer = sendable_agent("Peer", "a2a", "http://127.0.0.1:9/rest");

// The outbound send's own task of the gateway task `gateway`'s message, as the agent left it.
A2aTaskRecord outbound_of(const A2aTaskRecord& gateway, const std::string& state,
                          const std::string& reply) {
  A2aTaskRecord record;
  // The outbound task takes the gateway task's message id both as its own id and as its message
  // id; this shared value is the only link between the two tasks.
  record.id = gateway.message_id;
  record.context_id = "remote-ctx";
  record.message_id = gateway.message_id;
  record.target_agent = kPeer.display_name;
  record.target_provider = "a2a";
  record.target_provider_session_id = kPeer.provider_session_id;
  record.requester_agent = "Lead";
  record.remote_task_id = "remote-1";
  record.state = state;
  record.reply_body = reply;
  // Without a text there is no reply at all, so the reply's id and sender stay empty as well.
  record.reply_message_id = reply.empty() ? "" : "agent-msg-1";
  record.reply_sender_agent = reply.empty() ? "" : kPeer.display_name;
  // Only a failed agent task carries an error; the gateway task is expected to take over both the
  // code and the message.
  if (state == "TASK_STATE_FAILED") {
    record.error_code = "TAMREL_EXTERNAL_A2A_TASK_FAILED";
    record.error_message = "A2A agent answered with task state TASK_STATE_FAILED: out of disk";
  }
  append_task_event(record, state, "external_a2a_task_followed_up", "answered GetTask");
  return record;
}

// The agent's answer ends the caller's task in the agent's state, with its text as the reply
// (status message, history and artifact) in place of an earlier message's, once: a second
// answer changes nothing.
TEST(GatewayTaskAnswer, TheAgentsStateAndReplyEndTheGatewayTask) {
  // The error code is what the gateway task should show afterwards; an empty one means that the
  // code it had before must be gone.
  struct Case {
    std::string state;
    std::string reply;
    std::string error_code;
  };
  const Case cases[] = {
      {"TASK_STATE_COMPLETED", "the artifact's text", ""},
      {"TASK_STATE_FAILED", "", "TAMREL_EXTERNAL_A2A_TASK_FAILED"},
      {"TASK_STATE_INPUT_REQUIRED", "Which file?", ""},
      {"TASK_STATE_CANCELED", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    testing::A2aServerState server;
    A2aTaskRecord gateway = stored_task("g", "TASK_STATE_WORKING", kPeer);
    // The leftover error and reply belong to an earlier message. They must disappear even when the
    // agent sent no text, or a client would read the old reply as the answer to the new message.
    gateway.error_code = "OLD";
    gateway.reply_body = "an earlier message's reply";
    server.store_task(gateway);
    const A2aTaskRecord outbound = outbound_of(gateway, c.state, c.reply);
    // The outbound task lies in the same log under the same message id, so the search has to pass
    // over it and still find task g.
    server.store_task(outbound);

    const A2aGatewayTaskAnswer answer =
        answer_gateway_task_from_outbound_task(server.task_log(), outbound);
    ASSERT_TRUE(answer.task);
    EXPECT_TRUE(answer.found);
    EXPECT_TRUE(answer.changed);
    EXPECT_EQ(answer.task->id, "g");
    EXPECT_EQ(answer.task->state, c.state);
    EXPECT_EQ(answer.task->error_code, c.error_code);
    EXPECT_EQ(answer.task->remote_task_id, "remote-1");
    EXPECT_EQ(answer.task->events.back().code, "answered_by_external_a2a_agent");
    // One line each for the gateway task, the outbound task and the answered version.
    EXPECT_EQ(server.task_lines().size(), 3u);
    const std::string stored = *find_a2a_task(server.task_log(), "g");
    // Renders the stored line as a client would get it, with the whole history and the artifacts,
    // so the checks below cover the writing and reading of the record too.
    const nlohmann::json task =
        nlohmann::json::parse(a2a_task_response_json(stored, std::nullopt, true, "1.0"));
    EXPECT_EQ(task["status"]["state"], c.state);
    EXPECT_EQ(task["metadata"]["tamrelMessageId"], gateway.message_id);
    if (!c.reply.empty()) {
      // One reply body has to show in three places: the status message, the first artifact and the
      // last history entry.
      EXPECT_EQ(task["status"]["message"]["parts"][0]["text"], c.reply);
      EXPECT_EQ(task["artifacts"][0]["parts"][0]["text"], c.reply) << task.dump();
      EXPECT_EQ(task["metadata"]["tamrelReplySenderAgent"], "Peer");
      EXPECT_EQ(task["history"].back()["role"], "ROLE_AGENT");
    } else {
      // With artifacts asked for, a task without a reply still gets the member, as an empty array.
      EXPECT_EQ(task["artifacts"], nlohmann::json::array());
    }
    if (c.state == "TASK_STATE_FAILED") {
      EXPECT_EQ(task["metadata"]["tamrelErrorMessage"], outbound.error_message);
    }

    // Input required is not a terminal state, so the same answer given twice is written twice and
    // the log reaches four lines. The other three states end the task, and the log stays at three.
    const bool terminal = c.state != "TASK_STATE_INPUT_REQUIRED";
    const A2aGatewayTaskAnswer again =
        answer_gateway_task_from_outbound_task(server.task_log(), outbound);
    EXPECT_EQ(again.changed, !terminal);
    EXPECT_EQ(server.task_lines().size(), terminal ? 3u : 4u);
  }
}

// Nothing is written for an answer that is not the gateway task's: no such task, a task that has
// gone on to another message, or one sent to another agent.
TEST(GatewayTaskAnswer, OnlyTheTaskOfTheSameMessageAndAgentIsAnswered) {
  testing::A2aServerState server;
  const A2aTaskRecord gateway = stored_task("g", "TASK_STATE_WORKING", kPeer);
  // The gateway task made here is never stored; only its message id is used. The outbound task is
  // then the only one in the log with that id, so nothing is found.
  const A2aTaskRecord alone =
      outbound_of(stored_task("lone", "", kPeer), "TASK_STATE_COMPLETED", "x");
  server.store_task(alone);
  EXPECT_FALSE(answer_gateway_task_from_outbound_task(server.task_log(), alone).found);

  server.store_task(gateway);
  // Same task id with a newer message id. The answer to the first message still finds the task
  // through its older version, hence found is true, but the newest version waits for another
  // message and is left alone.
  A2aTaskRecord moved_on = gateway;
  moved_on.message_id = "msg-later";
  server.store_task(moved_on);
  const A2aTaskRecord late = outbound_of(gateway, "TASK_STATE_COMPLETED", "late");
  server.store_task(late);
  const A2aGatewayTaskAnswer stale =
      answer_gateway_task_from_outbound_task(server.task_log(), late);
  EXPECT_TRUE(stale.found);
  EXPECT_FALSE(stale.task);

  // This task was sent to the reviewer while the outbound record names the peer, so the message id
  // matches and the target does not.
  const A2aTaskRecord other = stored_task("o", "TASK_STATE_WORKING", kReviewer);
  server.store_task(other);
  A2aTaskRecord stranger = outbound_of(other, "TASK_STATE_COMPLETED", "not yours");
  server.store_task(stranger);
  EXPECT_FALSE(answer_gateway_task_from_outbound_task(server.task_log(), stranger).task);
  const size_t lines = server.task_lines().size();
  EXPECT_EQ(parse_a2a_task_record(*find_a2a_task(server.task_log(), "o"))->state,
            "TASK_STATE_WORKING");
  EXPECT_EQ(server.task_lines().size(), lines);
}

TEST(TaskCompletion, ReplySenderMatch) {
  A2aTaskRecord task = stored_task("t", "TASK_STATE_WORKING", kReviewer);
  // Case, outer spaces and a trailing word "agent" make no difference to the name.
  EXPECT_TRUE(reply_sender_matches_task_target(task, reply_to("m", "  REVIEWER agent ")));
  EXPECT_TRUE(reply_sender_matches_task_target(task, reply_to("m", " s-1 ")));
  EXPECT_FALSE(reply_sender_matches_task_target(task, reply_to("m", "  ")));
  EXPECT_FALSE(reply_sender_matches_task_target(task, reply_to("m", "Builder")));
  // With no name and no session id on the task, an empty sender would equal both fields; empty
  // values must not count as a match.
  task.target_agent = "";
  task.target_provider_session_id = "";
  EXPECT_FALSE(reply_sender_matches_task_target(task, reply_to("m", "")));
}

TEST(TaskCompletion, ReplyCompletesTheTask) {
  testing::A2aServerState server;
  // Starts from input required rather than working, which shows that a provider's reply can
  // complete any of these two open states.
  server.store_task(stored_task("t", "TASK_STATE_INPUT_REQUIRED", kReviewer));
  // The first reply has the right message id but a foreign sender, the second the right sender but
  // an unknown message id; neither may add a line.
  EXPECT_FALSE(
      complete_a2a_task_from_provider_reply(server.task_log(), reply_to("msg-t", "Other")));
  EXPECT_FALSE(complete_a2a_task_from_provider_reply(server.task_log(), reply_to("nope", "s-1")));
  EXPECT_EQ(server.task_lines().size(), 1u);

  const std::optional<A2aTaskRecord> done =
      complete_a2a_task_from_provider_reply(server.task_log(), reply_to("msg-t", "s-1"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "TASK_STATE_COMPLETED");
  EXPECT_EQ(done->reply_body, "the answer");
  EXPECT_EQ(done->reply_message_id, "reply-1");
  // The sender is kept as the reply gave it, here the session id, and is not replaced by the
  // agent's display name.
  EXPECT_EQ(done->reply_sender_agent, "s-1");
  EXPECT_EQ(done->reply_sender_node, "local");
  EXPECT_EQ(done->events.back().code, "completed_by_provider_reply");
  EXPECT_EQ(server.task_lines().size(), 2u);

  // A completed task is terminal: a second reply changes nothing.
  const std::optional<A2aTaskRecord> again =
      complete_a2a_task_from_provider_reply(server.task_log(), reply_to("msg-t", "Reviewer"));
  ASSERT_TRUE(again);
  // The second reply came under the name Reviewer, so the unchanged s-1 proves that the first
  // reply was kept.
  EXPECT_EQ(again->reply_sender_agent, "s-1");
  EXPECT_EQ(server.task_lines().size(), 2u);
}

TEST(TaskCompletion, LateReplyWorksOnTheLatestVersion) {
  testing::A2aServerState server;
  // The first message, then a follow-up that became a new version with its own message id.
  server.store_task(stored_task("t", "TASK_STATE_WORKING", kReviewer));
  A2aTaskRecord follow_up = stored_task("t", "TASK_STATE_WORKING", kReviewer);
  follow_up.message_id = "msg-t-2";
  // The text "second" exists only in the follow-up, so finding it after the completion shows which
  // version the reply was applied to.
  follow_up.history = nlohmann::json::array(
      {a2a_message_document("m0-t", "ctx-t", "t", "ROLE_USER", "first", false),
       a2a_message_document("m1-t", "ctx-t", "t", "ROLE_USER", "second", false)});
  server.store_task(follow_up);

  // The reply names msg-t, which only the first version carries. The result must still be built on
  // the follow-up and so keep msg-t-2.
  const std::optional<A2aTaskRecord> done =
      complete_a2a_task_from_provider_reply(server.task_log(), reply_to("msg-t", "Reviewer"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "TASK_STATE_COMPLETED");
  EXPECT_EQ(done->message_id, "msg-t-2");
  EXPECT_NE(done->history.dump().find("second"), std::string::npos);

  // A reply that arrives after a cancel leaves the cancelled task alone.
  server.store_task(stored_task("c", "TASK_STATE_WORKING", kReviewer));
  A2aTaskRecord continued = stored_task("c", "TASK_STATE_WORKING", kReviewer);
  // After this the cancelled version carries msg-c-2, so a reply to msg-c matches only an older
  // version that was still working. Completing that one would undo the cancel.
  continued.message_id = "msg-c-2";
  server.store_task(continued);
  ASSERT_TRUE(cancel_a2a_task(server.task_log(), "c", "stop"));
  const size_t lines = server.task_lines().size();
  const std::optional<A2aTaskRecord> late =
      complete_a2a_task_from_provider_reply(server.task_log(), reply_to("msg-c", "Reviewer"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->state, "TASK_STATE_CANCELED");
  EXPECT_EQ(server.task_lines().size(), lines);
}

A2aProviderFactory factory_of(const std::string& provider) {
  A2aProviderFactory factory;
  factory.id = provider_factory_id(provider);
  factory.provider = provider;
  factory.display_name = provider_display_name(provider);
  factory.create_supported = true;
  return factory;
}

TEST(CreateThroughFactory, CreateRequestFromParams) {
  const A2aProviderFactory factory = factory_of("codex_cli");
  // Gives the same settings at several levels to fix which one wins: the message's metadata beats
  // the top-level model, and the outer metadata beats the top-level cwd. Values are trimmed, and
  // the blank first part adds nothing to the initial message.
  const std::string params = R"({"taskId":"t-1","model":"m-top","cwd":"/work",
      "metadata":{"displayName":"From params","tamrelCwd":" /meta "},
      "message":{"messageId":"client-msg","metadata":{"tamrelModel":"m-msg"},
                 "parts":[{"text":"  "},{"text":" hello "}]}})";
  const CreateRequest request = create_request_from_a2a_params(params, factory);
  EXPECT_EQ(request.provider, "codex_cli");
  EXPECT_EQ(request.requested_name, "From params");
  EXPECT_EQ(request.initial_message, "hello");
  EXPECT_EQ(request.model, "m-msg");
  EXPECT_EQ(request.cwd, "/meta");
  // A client's message or task id never names the provider operation.
  EXPECT_EQ(request.request_id.size(), 32u);
  EXPECT_NE(request.request_id, "client-msg");
  // The same parameters read twice give two ids, so the id is not derived from what the client
  // sent.
  EXPECT_NE(request.request_id, create_request_from_a2a_params(params, factory).request_id);

  // With no name in the parameters, one is made from the factory's display name and the first
  // eight characters of the request id.
  const CreateRequest unnamed =
      create_request_from_a2a_params(R"({"message":{"parts":[]}})", factory);
  EXPECT_EQ(unnamed.requested_name,
            "A2A " + factory.display_name + " " + unnamed.request_id.substr(0, 8));
}

class CreateThroughFactoryRun : public ::testing::Test {
 protected:
  CreateThroughFactoryRun() {
    testing::add_agents({sendable_agent("Lead", "claude_code_cli", "s-lead")});
    principal.authenticated = true;
    principal.client_id = "inline-token";
    // The sender the client is bound to; the finished task must name it as the requester.
    principal.allowed_sender = "Lead";
  }
  // Members are built before the constructor's body runs, so the server state already exists when
  // the agents are added.
  testing::A2aServerState server;
  // The create's preflight validates the initial body with the real worker, synchronously.
  testing::ScopedEnv worker{"TAMREL_EXE", testing::tamrel_program().string()};
  A2aPrincipal principal;
  // The task id is the client's choice and must come back on the task, unlike the id of the
  // provider's operation.
  const std::string params = testing::send_body("Build the thing", {{"taskId", "t-create"}});
};

TEST_F(CreateThroughFactoryRun, CompletedCreateCarriesTheCardUrls) {
  server.workflow.fake_create("codex_cli",
                              testing::accepted_create("codex_cli", "thread-9", "Builder"));
  const A2aTaskRecord task = create_agent_through_provider_factory(params, factory_of("codex_cli"),
                                                                   principal, server.options);
  EXPECT_EQ(task.state, "TASK_STATE_COMPLETED") << task.error_message;
  EXPECT_EQ(task.id, "t-create");
  EXPECT_EQ(task.operation, "create-agent");
  EXPECT_EQ(task.message_id, "client-msg-1");
  EXPECT_EQ(task.requester_agent, "Lead");
  EXPECT_EQ(task.target_provider_session_id, "thread-9");
  // The URLs checked next are derived from this id, so an empty one stops the test here.
  ASSERT_FALSE(task.created_agent_id.empty());
  EXPECT_EQ(task.created_agent_card_url,
            exposed_agent_card_url(server.options, task.created_agent_id));
  // The reply body of a create is itself a JSON document, through which the client learns the new
  // agent's id and endpoint.
  const nlohmann::json reply = nlohmann::json::parse(task.reply_body);
  EXPECT_EQ(reply["agentId"], task.created_agent_id);
  EXPECT_EQ(reply["endpointUrl"],
            exposed_agent_endpoint_url(server.options, task.created_agent_id));
  ASSERT_EQ(task.events.size(), 3u);
  EXPECT_EQ(task.events[0].code, "create_submitted");
  EXPECT_EQ(task.events[2].code, "provider_create_completed");
  // The provider was asked under a fresh operation id, not the client's message id.
  ASSERT_EQ(server.workflow.creates.size(), 1u);
  EXPECT_NE(server.workflow.creates[0].request_id, "client-msg-1");
  // Searched for rather than compared whole, so the initial message may hold more than the
  // client's text.
  EXPECT_NE(server.workflow.creates[0].initial_message.find("Build the thing"), std::string::npos);
}

TEST_F(CreateThroughFactoryRun, PendingCreateStaysWorking) {
  // Accepted, but with no session id yet: the provider has started and the event that names the
  // session is still to come.
  CreateResult pending;
  pending.provider = "antigravity_cli";
  pending.state = "launched";
  pending.accepted = true;
  pending.correlation_state = "event_pending";
  server.workflow.fake_create("antigravity_cli", pending);
  const A2aTaskRecord task = create_agent_through_provider_factory(
      params, factory_of("antigravity_cli"), principal, server.options);
  EXPECT_EQ(task.state, "TASK_STATE_WORKING");
  EXPECT_EQ(task.events.back().code, "provider_create_accepted_pending");
  const nlohmann::json reply = nlohmann::json::parse(task.reply_body);
  EXPECT_EQ(reply["correlation"], "event_pending");
  EXPECT_EQ(reply["state"], "launched");
  ASSERT_EQ(server.workflow.creates.size(), 1u);
  // The operation id in the reply is the request id the provider was called with, so a pending
  // create can be matched to its operation.
  EXPECT_EQ(reply["operationId"], server.workflow.creates[0].request_id);
}

TEST_F(CreateThroughFactoryRun, FailedCreate) {
  // The refusal gives no reason of its own, so the task has to supply the general message checked
  // below.
  CreateResult refused;
  refused.provider = "codex_cli";
  refused.accepted = false;
  server.workflow.fake_create("codex_cli", refused);
  const A2aTaskRecord task =
      create_agent_through_provider_factory(testing::send_body("hi", {}, {{"messageId", " "}}),
                                            factory_of("codex_cli"), principal, server.options);
  EXPECT_EQ(task.state, "TASK_STATE_FAILED");
  EXPECT_EQ(task.error_code, "TAMREL_PROVIDER_CREATE_FAILED");
  EXPECT_EQ(task.error_message, "Provider creation did not return an enrolled stable session.");
  // The same text stands in the last event, so the event list alone also explains the failure.
  EXPECT_EQ(task.events.back().message, task.error_message);
  // Without a message id the task keeps the create request's id.
  ASSERT_EQ(server.workflow.creates.size(), 1u);
  EXPECT_EQ(task.message_id, server.workflow.creates[0].request_id);
}

}  // namespace
}  // namespace tamrel
