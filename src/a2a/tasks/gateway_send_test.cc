/*
 * Exercises the gateway send from its small helpers up to the follow-up check. The receipt,
 * request and task-building tests use hand-made params and receipts, while the later ones set up a
 * state fixture with registered agents and, for follow-ups, a task log. Those later tests add
 * agents and tasks as they go, so the order of steps within each one matters.
 */
#include "a2a/tasks/gateway_send.h"

#include <gtest/gtest.h>

#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/task_store.h"
#include "foundation/state_paths.h"
#include "registry/builtin_mailbox.h"
#include "support/a2a_fixtures.h"
#include "support/json_lines.h"

namespace tamrel {
namespace {

using testing::sendable_agent;

// The message id and provider are fixed, so a test varies only what decides the task's state, code
// and text.
MessageSendResult receipt(bool system, bool provider, const std::string& state,
                          const std::string& error, const std::string& detail = "") {
  MessageSendResult result;
  result.message_id = "m-1";
  result.accepted_by_tamrel = system;
  result.accepted_by_provider = provider;
  result.state = state;
  result.error = error;
  result.detail = detail;
  result.provider = "codex_cli";
  return result;
}

// The client's message id "client-1" differs from the receipt's "m-1", so a test can tell which of
// the two ended up in a field. The requester is left unbound and the task id does not count as
// coming from the message; tests that need otherwise set it themselves.
A2aSendParams lead_params(const std::string& target, const std::string& text = "hello") {
  A2aSendParams params;
  params.task_id = "task-1";
  params.message_id = "client-1";
  params.target_agent = target;
  params.requester_client_id = "inline-token";
  params.requester_agent = "Lead";
  params.message_text = text;
  return params;
}

TEST(GatewaySend, ReceiptErrorCodes) {
  struct Case {
    MessageSendResult result;
    std::string code;
  };
  // The first two cases are the two ways to count as accepted. The third shows that acceptance by
  // the gateway side alone is not enough when the state is "handoff_failed". The last differs from
  // a target error only by its capital T.
  const Case cases[] = {
      {receipt(true, true, "delivered", "ignored"), ""},
      {receipt(true, false, "accepted_by_tamrel", ""), ""},
      {receipt(true, false, "handoff_failed", "sender was refused"),
       "TAMREL_SENDER_IDENTITY_REJECTED"},
      {receipt(false, false, "failed", "target and sender both bad"), "TAMREL_TARGET_NOT_FOUND"},
      {receipt(false, false, "failed", ""), "TAMREL_DELIVERY_FAILED"},
      {receipt(false, false, "failed", "Target missing"), "TAMREL_DELIVERY_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.error);
    EXPECT_EQ(send_result_error_code(c.result), c.code);
  }
}

TEST(GatewaySend, TestKitMessageIds) {
  EXPECT_EQ(tck_forced_task_state("  TCK-INPUT-REQUIRED-7 "), "TASK_STATE_INPUT_REQUIRED");
  // The bare prefix is enough; without its last hyphen, as in the next line, it is not.
  EXPECT_EQ(tck_forced_task_state("tck-complete-task-"), "TASK_STATE_COMPLETED");
  EXPECT_FALSE(tck_forced_task_state("tck-complete-task"));
  // The prefix must open the id, not merely occur in it.
  EXPECT_FALSE(tck_forced_task_state("x-tck-complete-task-1"));
}

TEST(GatewaySend, TaskFromReceipt) {
  A2aSendParams params = lead_params("Reviewer");
  // The padding shows that the stored context id is trimmed.
  params.context_id = " ctx ";
  params.task_history = nlohmann::json::array({{{"messageId", "old"}}});

  A2aTaskRecord working =
      build_task_from_send_result(params, receipt(true, false, "accepted_by_tamrel", ""), {});
  EXPECT_EQ(working.id, "task-1");
  EXPECT_EQ(working.context_id, "ctx");
  EXPECT_EQ(working.state, "TASK_STATE_WORKING");
  // The record takes the receipt's id, while the history entry checked below keeps the client's
  // own.
  EXPECT_EQ(working.message_id, "m-1");
  EXPECT_EQ(working.requester_node, "local");
  // Exactly three events, because the size is asserted before the entries are indexed.
  ASSERT_EQ(working.events.size(), 3u);
  EXPECT_EQ(working.events[0].code, "submitted");
  EXPECT_EQ(working.events[1].code, "routed_to_tamrel");
  EXPECT_EQ(working.events[2].code, "accepted_by_tamrel");
  // The earlier history is kept and the request message follows it.
  const nlohmann::json& history = working.history;
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["messageId"], "old");
  EXPECT_EQ(history[1]["messageId"], "client-1");
  EXPECT_EQ(history[1]["taskId"], "task-1");

  // With an empty error, the last event's message falls back to the receipt's detail.
  const A2aTaskRecord failed = build_task_from_send_result(
      params, receipt(false, false, "failed", "", "no route detail"), {});
  EXPECT_EQ(failed.state, "TASK_STATE_FAILED");
  EXPECT_EQ(failed.error_code, "TAMREL_DELIVERY_FAILED");
  EXPECT_EQ(failed.events.back().state, "TASK_STATE_FAILED");
  EXPECT_EQ(failed.events.back().code, "rejected_by_tamrel");
  EXPECT_EQ(failed.events.back().message, "no route detail");

  params.message_id = "TCK-COMPLETE-TASK-12";
  const AgentRecord agent = sendable_agent("Reviewer", "codex_cli", "s-1");
  // This receipt alone would give a failed task, since only the gateway side accepted it and the
  // state is "handoff_failed". The test kit id turns it into a completed one and clears the error.
  const A2aTaskRecord forced = build_task_from_send_result(
      params, receipt(true, false, "handoff_failed", "worker gone"), agent);
  EXPECT_EQ(forced.state, "TASK_STATE_COMPLETED");
  EXPECT_EQ(forced.error_code, "");
  EXPECT_EQ(forced.error_message, "");
  EXPECT_EQ(forced.reply_body, "TCK task completed by Tamrel A2A gateway.");
  // The session id can only come from the agent row, since the receipt carries none.
  EXPECT_EQ(forced.target_provider_session_id, "s-1");
}

TEST(GatewaySend, PipelineRequestFields) {
  A2aSendParams params = lead_params("Reviewer");
  // A node of spaces counts as missing and becomes "local".
  params.requester_node = " ";
  // The empty target makes the request fall back to params.target_agent.
  MessageSendRequest request = gateway_send_request(params, "");
  EXPECT_EQ(request.test_id, "task-1");
  EXPECT_EQ(request.target, "Reviewer");
  EXPECT_TRUE(request.strict);
  EXPECT_EQ(request.source_context, "a2a_gateway");
  EXPECT_EQ(request.sender, "Lead");
  EXPECT_EQ(request.sender_node, "local");
  // For an unbound requester the resolved-sender fields must stay at their defaults, although
  // `sender` is filled.
  EXPECT_FALSE(request.body_is_final_visible);
  EXPECT_FALSE(request.sender_resolved);
  EXPECT_EQ(request.sender_agent, "");

  params.context_id = "ctx-9";
  params.requester_bound = true;
  // The explicit target now wins over the "Reviewer" still held in the params.
  request = gateway_send_request(params, "agent-s-1");
  EXPECT_EQ(request.test_id, "ctx-9");
  EXPECT_EQ(request.target, "agent-s-1");
  EXPECT_TRUE(request.body_is_final_visible);
  EXPECT_TRUE(request.sender_resolved);
  EXPECT_EQ(request.sender_agent, "Lead");
  EXPECT_EQ(request.relayed_sender_node, "local");
  // With no principal given, a bound requester gets this general source; the next lines show that
  // a given one is used as it stands.
  EXPECT_EQ(request.sender_source, "a2a_external_principal");
  params.requester_principal = "a2a_inline_principal";
  EXPECT_EQ(gateway_send_request(params, "x").sender_source, "a2a_inline_principal");
}

TEST(GatewaySend, RequestsThatCannotBeSentBecomeRejectedTasks) {
  testing::SendStateRoot state;
  testing::add_agents({sendable_agent("Reviewer", "codex_cli", "s-1")});
  struct Case {
    A2aSendParams params;
    std::string code;
    std::string target_agent;
  };
  // This request has a valid target and text, so the missing sender alone causes the rejection.
  A2aSendParams no_sender = lead_params("Reviewer");
  no_sender.requester_agent = "   ";
  no_sender.requester_node = "";
  A2aSendParams no_target = lead_params("");
  // The name is padded on purpose: by the time the text is checked the target has been trimmed, so
  // the task reports "Reviewer".
  A2aSendParams no_text = lead_params(" Reviewer ", "  ");
  A2aSendParams unknown_id = lead_params("Reviewer");
  // The name belongs to a registered agent, yet the unknown id still rejects the request. The
  // reported target is the id as sent, with its spaces.
  unknown_id.target_agent_id = " tamrel.nobody ";
  const Case cases[] = {
      {no_sender, "TAMREL_A2A_SENDER_REQUIRED", "Reviewer"},
      {no_target, "TAMREL_A2A_TARGET_REQUIRED", ""},
      {no_text, "TAMREL_A2A_TEXT_REQUIRED", "Reviewer"},
      {unknown_id, "TAMREL_A2A_TARGET_NOT_FOUND", " tamrel.nobody "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const A2aTaskRecord task =
        send_a2a_gateway_message(c.params, agents_registry_path(), events_log_path());
    EXPECT_EQ(task.state, "TASK_STATE_REJECTED");
    EXPECT_EQ(task.error_code, c.code);
    EXPECT_EQ(task.target_agent, c.target_agent);
    EXPECT_EQ(task.requester_node, "local");
    EXPECT_EQ(task.message_id, "");
    // Rejected tasks hold two events, not three, because the request was never converted to a
    // send.
    ASSERT_EQ(task.events.size(), 2u);
    EXPECT_EQ(task.events[1].code, c.code);
  }
  // Nothing reached the pipeline.
  EXPECT_TRUE(testing::read_json_lines(state.delivery_log()).empty());
}

// The same registry grows from no agent to one and then two, so the calls must stay in this order.
TEST(GatewaySend, DefaultTargetNeedsExactlyOneSendableAgent) {
  testing::SendStateRoot state;
  A2aSendParams params = lead_params("");
  EXPECT_EQ(select_default_a2a_target(params, agents_registry_path()),
            "A2A send requires a target agent because no sendable A2A agents are registered.");
  testing::add_agents({sendable_agent("Reviewer", "codex_cli", "s-1")});
  EXPECT_EQ(select_default_a2a_target(params, agents_registry_path()), std::nullopt);
  EXPECT_EQ(params.target_agent, "Reviewer");
  testing::add_agents({sendable_agent("Builder", "claude_code_cli", "s-2")});
  // The previous call filled in "Reviewer"; left there, it would make the next call return early
  // without counting the agents.
  params.target_agent.clear();
  EXPECT_EQ(select_default_a2a_target(params, agents_registry_path()),
            "A2A send requires a target agent because multiple sendable A2A agents are "
            "registered.");
  // A named target is left alone, whatever the registry holds.
  params.target_agent = "Someone";
  EXPECT_EQ(select_default_a2a_target(params, agents_registry_path()), std::nullopt);
}

TEST(GatewaySend, FollowUpChecks) {
  testing::A2aServerState server;
  const AgentRecord reviewer = sendable_agent("Reviewer", "codex_cli", "s-1");
  const AgentRecord builder = sendable_agent("Builder", "claude_code_cli", "s-2");
  testing::add_agents({reviewer, builder});
  // This agent is never added to the registry, so the task stored for it has no row to go back to.
  AgentRecord gone = sendable_agent("Gone", "opencode_cli", "s-9");
  server.store_task(testing::stored_task("open", "TASK_STATE_WORKING", reviewer));
  server.store_task(testing::stored_task("done", "TASK_STATE_COMPLETED", reviewer));
  server.store_task(testing::stored_task("orphan", "TASK_STATE_WORKING", gone));
  A2aTaskRecord foreign = testing::stored_task("foreign", "TASK_STATE_WORKING", reviewer);
  // The task belongs to another client id, which is what hides it from the principal used below.
  foreign.requester_client_id = "other";
  server.store_task(foreign);
  // A line cut short reads as no task at all.
  testing::write_file(server.task_log(), testing::read_file(server.task_log()) +
                                             "{\"id\":\"cut\",\"status\":{\"state\":\n");

  A2aPrincipal lead;
  lead.authenticated = true;
  // The client id and sender match those the fixture tasks are expected to carry, which makes the
  // "open" task visible to this principal.
  lead.client_id = "inline-token";
  lead.allowed_sender = "Lead";
  lead.scopes = {"task.read"};
  struct Case {
    std::string task_id;
    std::string context_id;
    std::string target;
    int code;
  };
  // "missing", "foreign" and "cut" share one code. The "open" rows differ only in the context and
  // target sent along, so each isolates a single check; the accepted ones use a loosely written
  // name and the task's own context.
  const Case cases[] = {
      {"missing", "", "", kFollowUpTaskNotFound},
      {"foreign", "", "", kFollowUpTaskNotFound},
      {"cut", "", "", kFollowUpTaskNotFound},
      {"done", "", "", kFollowUpTaskTerminal},
      {"open", "ctx-other", "", kFollowUpContextMismatch},
      {"open", "", "Builder", kFollowUpTargetMismatch},
      {"orphan", "", "", kFollowUpTargetGone},
      {"open", "", " reviewer AGENT ", kFollowUpOk},
      {"open", "ctx-open", "", kFollowUpOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task_id + "/" + c.target);
    A2aSendParams params = lead_params(c.target);
    params.task_id = c.task_id;
    // Without this flag the check returns OK at once, and the refusals in the table would not
    // show.
    params.task_id_from_message = true;
    params.context_id = c.context_id;
    EXPECT_EQ(
        check_message_for_existing_task(params, server.task_log(), lead, agents_registry_path()),
        c.code);
    if (c.code == kFollowUpOk) {
      // Both accepted cases end with the same values, whether the context was blank or given and
      // however the name was written.
      EXPECT_EQ(params.context_id, "ctx-open");
      EXPECT_EQ(params.target_agent, "Reviewer");
      EXPECT_EQ(params.target_agent_id, exposed_a2a_agent_id(reviewer));
      // The stored task's history must be loaded, because the next send appends its message to it.
      EXPECT_NE(params.task_history.dump().find("first message"), std::string::npos);
    }
  }
  // A task first sent by name to an agent the card does not list reaches that agent again, by
  // its registry id; a disabled row is no longer registered.
  AgentRecord disabled = sendable_agent("Retired", "gemini_cli", "s-7");
  // The row exists but is disabled, and the session search skips such rows.
  disabled.enabled = false;
  testing::add_agents({disabled});
  server.store_task(
      testing::stored_task("mail", "TASK_STATE_WORKING", build_builtin_mailbox_record()));
  server.store_task(testing::stored_task("retired", "TASK_STATE_WORKING", disabled));
  // Both an unnamed target and the mailbox's alias must lead to the same agent.
  for (const std::string target : {"", "mailbox"}) {
    A2aSendParams mail = lead_params(target);
    mail.task_id = "mail";
    mail.task_id_from_message = true;
    ASSERT_EQ(
        check_message_for_existing_task(mail, server.task_log(), lead, agents_registry_path()),
        kFollowUpOk)
        << target;
    // The mailbox is not sendable over A2A, so the follow-up carries its registry id in the name
    // field and leaves the card id empty. That sends it through the name lookup.
    EXPECT_EQ(mail.target_agent, "tamrel-mailbox-local-default");
    EXPECT_EQ(mail.target_agent_id, "");
    EXPECT_EQ(mail.context_id, "ctx-mail");
  }
  // "Reviewer" is a registered agent, but not the one this task was delivered to.
  A2aSendParams mail = lead_params("Reviewer");
  mail.task_id = "mail";
  mail.task_id_from_message = true;
  EXPECT_EQ(check_message_for_existing_task(mail, server.task_log(), lead, agents_registry_path()),
            kFollowUpTargetMismatch);
  // The stored task has a complete session pair, so the display name is not tried once the
  // disabled row has been skipped.
  A2aSendParams retired = lead_params("");
  retired.task_id = "retired";
  retired.task_id_from_message = true;
  EXPECT_EQ(
      check_message_for_existing_task(retired, server.task_log(), lead, agents_registry_path()),
      kFollowUpTargetGone);

  // A task id that came from the params, not the message, is not a follow-up.
  A2aSendParams params = lead_params("");
  // The task "done" is finished and would be refused as terminal if it were looked up, so an OK
  // here proves that the check was skipped.
  params.task_id = "done";
  EXPECT_EQ(
      check_message_for_existing_task(params, server.task_log(), lead, agents_registry_path()),
      kFollowUpOk);
}

}  // namespace
}  // namespace tamrel
