/*
 * Runs create_agent_workflow from request to final stage against faked provider edges. Each test
 * builds a WorkflowState first, registers the answers its providers shall give, and then calls the
 * workflow. The fakes record what they received in w.creates, w.sends and w.renames, so a test can
 * tell a call that was skipped from one that failed. Outcomes are read in up to three places: the
 * returned result with its stage and error, the agent registry, and the JSON lines of the event
 * logs.
 */
#include "pipeline/create_workflow.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "registry/builtin_mailbox.h"
#include "registry/registry_transaction.h"
#include "support/json_lines.h"
#include "support/workflow_fixtures.h"

namespace tamrel {
namespace {

using testing::accepted_create;
using testing::delivery_answer;
using testing::events_of_type;
using testing::rename_answer;

// The inner braces fill title_refresh, whose first member becomes one millisecond in place of its
// default, so that tests reaching the title refresh do not wait on it for long.
const CreateWorkflowOptions kQuick{{std::chrono::milliseconds(1)}};

// An empty body means a create without an initial message. The default sender "Lead" is harmless
// there, because the workflow leaves the sender unresolved when there is nothing to send.
CreateAgentWorkflowRequest create_input(const std::string& provider, const std::string& body = "",
                                        const std::string& sender = "Lead") {
  CreateAgentWorkflowRequest input;
  input.request.request_id = "op-7";
  input.request.provider = provider;
  input.request.requested_name = "Reviewer";
  input.request.initial_message = body;
  input.sender = sender;
  return input;
}

// Without the mailbox row: a worker child prepares the state root and may write that row.
std::vector<AgentRecord> all_rows() {
  std::vector<AgentRecord> rows;
  for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
    // Were the mailbox row kept, a row written between two snapshots would make a before and after
    // comparison fail although the workflow had changed nothing.
    if (!is_builtin_mailbox_row(row)) rows.push_back(row);
  }
  return rows;
}

// Returns the names in the order of the log lines, so a test can check the sequence of events and
// not just their presence.
std::vector<std::string> lifecycle_events() {
  std::vector<std::string> names;
  for (const auto& line : testing::read_json_lines(create_lifecycle_log_path())) {
    names.push_back(line["event_type"]);
  }
  return names;
}

TEST(CreateWorkflow, MissingProviderOrNameFailsBeforeAnyEvent) {
  testing::WorkflowState w;
  CreateAgentWorkflowRequest input = create_input(" ");
  // Both fields are missing here, and the expected error names the provider: it is checked before
  // the name. A blank provider counts as missing.
  input.request.requested_name = "";
  CreateAgentWorkflowResult result = create_agent_workflow(input, kQuick);
  EXPECT_EQ(result.stage, kCreateStageFailed);
  EXPECT_EQ(result.failed_stage, kCreateStageCheckingProviderAndName);
  EXPECT_EQ(result.error, "--provider is required");

  // The provider is valid this time, so the name check decides. The result still shows "codex_cli"
  // for "codex-cli", which means the spelling is normalized even on a create that fails.
  input = create_input("codex-cli");
  input.request.requested_name = "  ";
  input.request.request_id = "";
  result = create_agent_workflow(input, kQuick);
  EXPECT_EQ(result.error, "--name is required");
  EXPECT_EQ(result.request.provider, "codex_cli");
  // An empty request id is replaced by a generated one of 32 characters, so a failed result can be
  // identified too.
  EXPECT_EQ(result.request.request_id.size(), 32u);
  EXPECT_TRUE(testing::read_json_lines(create_lifecycle_log_path()).empty());
  EXPECT_TRUE(w.creates.empty());
}

TEST(CreateWorkflow, CreateWithoutMessageEnrollsOneRowAndStops) {
  testing::WorkflowState w;
  // The fake is registered under the normalized key, while the request below says "Codex-CLI"; the
  // create reaches it only if the workflow normalizes the provider first.
  w.fake_create("codex_cli", accepted_create("codex_cli", "thread-1", "Release Notes"));
  const CreateAgentWorkflowResult result = create_agent_workflow(create_input("Codex-CLI"), kQuick);
  EXPECT_EQ(result.stage, kCreateStageCompleted);
  EXPECT_TRUE(result.validated);
  ASSERT_EQ(w.creates.size(), 1u);
  EXPECT_EQ(w.creates[0].provider, "codex_cli");
  EXPECT_FALSE(result.sender.resolved);
  EXPECT_FALSE(result.preflight.has_value());
  EXPECT_FALSE(result.title_refresh.attempted);
  ASSERT_TRUE(result.agent.has_value());
  // The title reported by the provider becomes the row's name, not the requested name "Reviewer".
  EXPECT_EQ(result.agent->display_name, "Release Notes");
  EXPECT_EQ(w.rows_of_session("thread-1").size(), 1u);
  EXPECT_TRUE(events_of_type(events_log_path(), "create_initial_body_built").empty());
  // The whole list is compared, so an additional send or rename event would fail the test as
  // surely as a missing or misplaced one.
  EXPECT_EQ(lifecycle_events(),
            (std::vector<std::string>{"create_requested", "provider_create_accepted",
                                      "registry_enrolled"}));
}

TEST(CreateWorkflow, CreateMergesWithTheExistingRowOfTheSession) {
  testing::WorkflowState w;
  AgentRecord existing = testing::sendable_agent("Discovered Chat", "codex_cli", "thread-2");
  // The merge keeps the agent_id of the row it finds, so whatever refers to the agent by that id
  // still reaches it after the create.
  existing.agent_id = "kept-id";
  testing::add_agents({existing});
  w.fake_create("codex_cli", accepted_create("codex_cli", "thread-2", "Provider Title"));
  const CreateAgentWorkflowResult result = create_agent_workflow(create_input("codex_cli"), kQuick);
  ASSERT_EQ(result.stage, kCreateStageCompleted) << result.error;
  const std::vector<AgentRecord> rows = w.rows_of_session("thread-2");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].agent_id, "kept-id");
  EXPECT_EQ(rows[0].display_name, "Provider Title");
}

TEST(CreateWorkflow, FailuresBeforeEnrollmentLeaveTheRegistryAsItWas) {
  testing::WorkflowState w;
  testing::add_agents({testing::sendable_agent("Lead", "codex_cli", "lead-1")});
  // Taken after the Lead row is added and compared once at the end, so one check covers all three
  // failures below.
  const std::vector<AgentRecord> before = all_rows();

  // No sender for the initial message.
  CreateAgentWorkflowResult result = create_agent_workflow(create_input("codex_cli", "hi", ""));
  EXPECT_EQ(result.failed_stage, kCreateStageResolvingSender);
  EXPECT_EQ(result.error, "this raw CLI create has an initial message but no sender identity");
  EXPECT_EQ(result.sender.reason, "explicit sender was empty");

  // The provider refuses.
  CreateResult refused = accepted_create("codex_cli", "", "");
  refused.accepted = false;
  refused.error = "no app server";
  w.fake_create("codex_cli", refused);
  result = create_agent_workflow(create_input("codex_cli", "hello", "Lead"), kQuick);
  EXPECT_EQ(result.failed_stage, kCreateStageProviderCreate);
  EXPECT_EQ(result.error, "no app server");
  ASSERT_TRUE(result.preflight.has_value());
  EXPECT_TRUE(result.preflight->accepted) << result.preflight->error;

  // Accepted without any session id.
  w.fake_create("codex_cli", accepted_create("codex_cli", " ", ""));
  result = create_agent_workflow(create_input("codex_cli"), kQuick);
  EXPECT_EQ(result.failed_stage, kCreateStageEnrollment);
  // Enrollment returns no row in this case instead of throwing, and the workflow supplies this
  // error text itself. The enrollment's log event carries its own wording.
  EXPECT_EQ(result.error,
            "provider accepted create but did not return a stable provider session ID");

  EXPECT_EQ(all_rows(), before);
  // Three failed runs leave one create_failed event between them. The missing session id is logged
  // under a separate name, create_pending_no_session, by the enrollment.
  EXPECT_EQ(events_of_type(create_lifecycle_log_path(), "create_failed").size(), 1u);
  EXPECT_EQ(events_of_type(create_lifecycle_log_path(), "create_pending_no_session").size(), 1u);
}

TEST(CreateWorkflow, FailedPreflightStopsBeforeTheProvider) {
  testing::WorkflowState w;
  w.fake_create("codex_cli", accepted_create("codex_cli", "t", "T"));
  // The override must be a named variable. A temporary would be destroyed at the end of this
  // statement, before the create runs.
  testing::ScopedEnv missing_program("TAMREL_EXE", "/nonexistent/tamrel");
  const CreateAgentWorkflowResult result =
      create_agent_workflow(create_input("codex_cli", "hello"), kQuick);
  EXPECT_EQ(result.failed_stage, kCreateStagePreflight);
  EXPECT_EQ(result.error, "final visible body validation failed");
  ASSERT_TRUE(result.preflight.has_value());
  EXPECT_FALSE(result.preflight->accepted);
  EXPECT_FALSE(result.validated);
  // The fake create was ready to accept, so an empty list shows that the failed preflight stopped
  // the workflow before the provider was called.
  EXPECT_TRUE(w.creates.empty());
}

TEST(CreateWorkflow, InitialMessageGoesThroughTheSendDispatch) {
  testing::WorkflowState w;
  testing::add_agents({testing::sendable_agent("Lead", "codex_cli", "lead-1")});
  CreateResult created = accepted_create("opencode_cli", "oc-1", "");
  // This flag asks the workflow to send the message itself. Without the line the fixture's answer
  // counts the message as already sent, and w.sends would stay empty.
  created.initial_message_sent = false;
  w.fake_create("opencode_cli", created);
  w.fake_send("opencode_cli", delivery_answer(true));

  const CreateAgentWorkflowResult result =
      create_agent_workflow(create_input("opencode", "Please review the parser."), kQuick);
  ASSERT_EQ(result.stage, kCreateStageCompleted) << result.error;
  EXPECT_TRUE(result.sender.resolved);
  // The reply address is the session id of the registered Lead row, not the sender's name.
  EXPECT_EQ(result.request.expected_reply_to, "lead-1");
  EXPECT_NE(result.request.initial_message.find("Please review the parser."), std::string::npos);
  // The body must contain the caller's text without being equal to it: the workflow adds to the
  // message for a resolved sender.
  EXPECT_NE(result.request.initial_message, "Please review the parser.");

  // The provider saw the built body; the send reached the edge through the dispatch, which
  // hands over its normalized copy with the catalog key.
  ASSERT_EQ(w.creates.size(), 1u);
  EXPECT_EQ(w.creates[0].initial_message, result.request.initial_message);
  ASSERT_EQ(w.sends.size(), 1u);
  const DeliveryRequest& send = w.sends[0];
  EXPECT_EQ(send.final_visible_body, result.request.initial_message);
  // The send reuses the request id as its message id, which ties the delivery to the create.
  EXPECT_EQ(send.message_id, "op-7");
  EXPECT_EQ(send.target.provider, "opencode_cli");
  EXPECT_EQ(send.target.provider_session_id, "oc-1");
  // The provider gave no title, so enrollment names the row with a placeholder, "opencode_cli
  // pending oc-1". The send addresses the chat by the requested name instead.
  EXPECT_EQ(send.target.display_name, "Reviewer");
  EXPECT_EQ(send.sender.sender_agent, "Lead");
  EXPECT_EQ(send.callback_expected, result.request.callback_expected);
  // The source context matters only when a reply is expected; it is then built from the request
  // id, here op-7.
  if (send.callback_expected) {
    EXPECT_EQ(send.source_context, "tamrel-operation:op-7");
  }
  ASSERT_TRUE(result.initial_send.has_value());
  EXPECT_TRUE(result.title_refresh.attempted);

  const auto built = events_of_type(events_log_path(), "create_initial_body_built");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]["sender_resolved"], "true");
  EXPECT_EQ(events_of_type(create_lifecycle_log_path(), "create_initial_send_accepted").size(), 1u);
}

// Enrollment comes before the send, so a refused send finds the chat already in the registry. The
// row must stay, since the chat exists at the provider, and the title refresh is skipped.
TEST(CreateWorkflow, FailedInitialSendKeepsTheEnrolledRow) {
  testing::WorkflowState w;
  CreateResult created = accepted_create("codex_cli", "thread-3", "Chat");
  created.initial_message_sent = false;
  w.fake_create("codex_cli", created);
  w.fake_send("codex_cli", delivery_answer(false, "thread busy"));
  const CreateAgentWorkflowResult result =
      create_agent_workflow(create_input("codex_cli", "hello", "Lead"), kQuick);
  EXPECT_EQ(result.failed_stage, kCreateStageInitialSend);
  EXPECT_EQ(result.error, "thread busy");
  EXPECT_TRUE(result.agent.has_value());
  EXPECT_EQ(w.rows_of_session("thread-3").size(), 1u);
  EXPECT_FALSE(result.title_refresh.attempted);
  EXPECT_EQ(events_of_type(create_lifecycle_log_path(), "create_initial_send_failed").size(), 1u);
}

TEST(CreateWorkflow, ProviderThatSentTheMessageItselfGetsNoSecondSend) {
  testing::WorkflowState w;
  w.fake_create("opencode_cli", accepted_create("opencode_cli", "oc-2", "Chat"));
  // A working send is registered on purpose: an empty w.sends then means the workflow chose not to
  // send, not that it had no way to. The title refresh runs all the same.
  w.fake_send("opencode_cli", delivery_answer(true));
  const CreateAgentWorkflowResult result =
      create_agent_workflow(create_input("opencode_cli", "hello", "Lead"), kQuick);
  EXPECT_EQ(result.stage, kCreateStageCompleted);
  EXPECT_TRUE(w.sends.empty());
  EXPECT_FALSE(result.initial_send.has_value());
  EXPECT_TRUE(result.title_refresh.attempted);
}

TEST(CreateWorkflow, ClaudeSessionsAreRenamedToTheRequestedName) {
  testing::WorkflowState w;
  w.fake_create("claude_code_cli", accepted_create("claude_code_cli", "cl-1", "claude session"));
  w.fake_rename("claude_code_cli", rename_answer(true, "verified", "Reviewer"));
  // No Lead row is registered here, so the reply route is plain text in the body and
  // expected_reply_to stays empty. The padded " Lead " is trimmed before it enters that sentence.
  const CreateAgentWorkflowResult result =
      create_agent_workflow(create_input("claude", "Check the tests.", " Lead "), kQuick);
  ASSERT_EQ(result.stage, kCreateStageCompleted) << result.error;
  EXPECT_EQ(result.request.initial_message,
            "Check the tests.\n\nPlease send your response to Lead using Tamrel.");
  EXPECT_EQ(result.request.expected_reply_to, "");
  ASSERT_EQ(w.renames.size(), 1u);
  EXPECT_EQ(w.renames[0].new_name, "Reviewer");
  // The rename is requested without rollback, in line with a workflow that undoes nothing after a
  // later failure.
  EXPECT_FALSE(w.renames[0].rollback_on_registry_failure);
  ASSERT_TRUE(result.agent.has_value());
  // Enrollment first stores the provider's title "claude session"; the verified rename then
  // replaces it with the requested name.
  EXPECT_EQ(result.agent->display_name, "Reviewer");
  const auto built = events_of_type(events_log_path(), "create_initial_body_built");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]["body_policy"], "claude_plain_english_reply_route");
  EXPECT_EQ(events_of_type(create_lifecycle_log_path(), "create_rename_verified").size(), 1u);
}

TEST(CreateWorkflow, UnverifiedClaudeRenameFailsButTheSessionStays) {
  testing::WorkflowState w;
  w.fake_create("claude_code_cli", accepted_create("claude_code_cli", "cl-2", "claude session"));
  // The rename is accepted but not verified, and acceptance alone is not enough. With no error
  // text in the answer, the workflow reports its general message.
  w.fake_rename("claude_code_cli", rename_answer(true, "unverified", ""));
  const CreateAgentWorkflowResult result = create_agent_workflow(create_input("claude"), kQuick);
  EXPECT_EQ(result.failed_stage, kCreateStageClaudeRename);
  EXPECT_EQ(result.error, "Claude session creation succeeded but full rename verification failed");
  const std::vector<AgentRecord> rows = w.rows_of_session("cl-2");
  ASSERT_EQ(rows.size(), 1u);
  // An unverified name must not reach the registry, so the row keeps the title it was enrolled
  // with.
  EXPECT_EQ(rows[0].display_name, "claude session");
  const auto failed = events_of_type(create_lifecycle_log_path(), "create_rename_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["rename_verification"], "unverified");

  w.fake_rename("claude_code_cli", rename_answer(false, "", "", "resume failed"));
  w.fake_create("claude_code_cli", accepted_create("claude_code_cli", "cl-3", "claude session"));
  // When the rename answer carries its own error, that text is returned in place of the general
  // message.
  EXPECT_EQ(create_agent_workflow(create_input("claude"), kQuick).error, "resume failed");
}

TEST(CreateWorkflow, AntigravityCliCreateHandedToItsWorkerIsPending) {
  testing::WorkflowState w;
  CreateResult pending = accepted_create("antigravity_cli", "", "");
  // This state turns a missing session id into a pending create. The codex_cli create with a blank
  // id, tested above, fails at enrollment instead.
  pending.correlation_state = "event_pending";
  w.fake_create("antigravity_cli", pending);
  const std::vector<AgentRecord> before = all_rows();
  const CreateAgentWorkflowResult result = create_agent_workflow(create_input("agy"), kQuick);
  EXPECT_EQ(result.stage, kCreateStagePending);
  EXPECT_FALSE(result.agent.has_value());
  EXPECT_EQ(all_rows(), before);
  EXPECT_EQ(lifecycle_events().back(), "create_operation_pending");
}

}  // namespace
}  // namespace tamrel
