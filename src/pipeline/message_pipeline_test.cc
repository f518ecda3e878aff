/*
 * Sends messages through the whole pipeline against a test state root and checks each outcome
 * twice: in the returned MessageSendResult and in what the run left behind, such as delivery
 * stages, events, mailbox messages or outbox lines. The message id in the result ties it to its
 * log lines. Agents and environment overrides must be in place before the send, because the
 * pipeline reads them while it runs. An accepted message goes on in a detached process, so tests
 * that look at the mailbox poll for it, and tests that need no delivery name an executable that
 * does not exist.
 */
#include "pipeline/message_pipeline.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "mcp/cli_run.h"
#include "pipeline/delivery_handoff.h"
#include "pipeline/mailbox_store.h"
#include "support/fake_provider_home.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::events_of_type;
using testing::SendStateRoot;

// The default sender need not be registered: tests that add no agents still get their message
// accepted as coming from "Ada". Tests about missing senders pass an empty string instead.
MessageSendRequest request_to(const std::string& target, const std::string& body,
                              const std::string& sender = "Ada") {
  MessageSendRequest request;
  request.target = target;
  request.body = body;
  request.sender = sender;
  return request;
}

// The message's stages in log order; with `source`, only that writer's (the detached worker
// may log its own before the send path logs its handoff).
std::vector<std::string> stages(const fs::path& log, const std::string& message_id,
                                const std::string& source = {}) {
  std::vector<std::string> out;
  for (const auto& line : events_of_type(log, "delivery_stage")) {
    // One log holds the lines of every send made under the same state root, so the message id is
    // what separates one case of a loop from the next.
    if (line["message_id"] == message_id && (source.empty() || line["source"] == source)) {
      out.push_back(line["stage"].get<std::string>() + ":" + line["result"].get<std::string>());
    }
  }
  return out;
}

// Each rejection must still leave a trace under its own message id: "accepted" records that the
// message came in, not that it will be delivered.
TEST(MessagePipeline, RejectionsBeforeTheTargetWriteTheEntryRecordFirst) {
  SendStateRoot state;
  struct Case {
    MessageSendRequest request;
    std::string error;
  };
  // Each request breaks one rule and is valid otherwise, so the expected error can come from that
  // rule alone. White space counts as empty for both target and body.
  const std::vector<Case> cases = {
      {request_to("   ", "hi"), "target is required"},
      {request_to("Tamrel Mailbox", " \t\n "), "message body is empty"},
      {request_to("Tamrel Mailbox", "hi", ""),
       "send requires explicit --from sender identity: explicit sender was empty"},
  };
  for (const Case& c : cases) {
    const MessageSendResult result = send_with_default_state_paths(c.request);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.state, "failed");
    EXPECT_FALSE(result.accepted_by_tamrel);
    // A rejected message gets a full id as well, which lets the caller find its lines in the log.
    EXPECT_EQ(result.message_id.size(), 32u);
    // An empty body and a missing sender are logged under target_resolved too, although the target
    // itself was fine; the error text tells the three causes apart.
    EXPECT_EQ(stages(state.delivery_log(), result.message_id),
              (std::vector<std::string>{"accepted:ok", "target_resolved:error"}));
  }
  // The loop shares one state root, so the events add up to one for each case.
  EXPECT_EQ(events_of_type(state.events(), "send_rejected").size(), cases.size());
}

// The stages of a run are written together; a fault that ends the run leaves those it reached.
TEST(MessagePipeline, AFaultAfterTheEntryLeavesTheEntryRecord) {
  SendStateRoot state;
  // A directory where the registry file belongs makes the registry impossible to read, which
  // raises a fault after the entry stage instead of a rejection.
  fs::create_directories(agents_registry_path());
  EXPECT_ANY_THROW(send_with_default_state_paths(request_to("Tamrel Mailbox", "hi")));
  // The throw leaves no result and so no message id to filter by; the log is read whole, which
  // works because this state root saw one send.
  const auto lines = events_of_type(state.delivery_log(), "delivery_stage");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["stage"], "accepted");
  EXPECT_EQ(lines[0]["target"], "Tamrel Mailbox");
}

TEST(MessagePipeline, MailboxTargetIsAcceptedAndHandedOffWithReplyInstructions) {
  SendStateRoot state;
  testing::add_agents({testing::sendable_agent("Ada", "codex", "thread-ada")});
  // "mailbox" is a short form; the result must carry the full name "Tamrel Mailbox".
  MessageSendRequest request = request_to("mailbox", "hello", "Ada");
  // The padding checks trimming: both the log lines and the stored message must show "t-1".
  request.test_id = "  t-1  ";
  const MessageSendResult result = send_with_default_state_paths(request);
  ASSERT_TRUE(result.accepted_by_tamrel) << result.error;
  EXPECT_EQ(result.state, "accepted_by_tamrel");
  EXPECT_EQ(result.target, "Tamrel Mailbox");
  EXPECT_EQ(result.provider, "tamrel_mailbox");
  EXPECT_EQ(result.detail, "tamrel_receipt_only");
  // The source filter is needed for a stable order, since the worker may already be writing its
  // own stages to the same log.
  EXPECT_EQ(stages(state.delivery_log(), result.message_id, "message_pipeline"),
            (std::vector<std::string>{"accepted:ok", "target_resolved:ok",
                                      "normalization_contract_validated:ok", "route_resolved:ok",
                                      "delivery_worker_handoff_started:ok"}));
  for (const auto& line : events_of_type(state.delivery_log(), "delivery_stage")) {
    if (line["source"] == "message_pipeline") {
      EXPECT_EQ(line["test_id"], "t-1");
    }
  }
  const auto handoff = events_of_type(state.events(), "delivery_handoff_started");
  ASSERT_EQ(handoff.size(), 1u);
  EXPECT_EQ(handoff[0]["body_policy"], "sender_header_with_reply_instructions");

  // Delivery happens in another process, so the message turns up some time after the send returns.
  // Something in the folder is not yet proof of a complete message, hence the second wait for
  // exactly one that can be read.
  ASSERT_TRUE(testing::wait_until([&] { return !fs::is_empty(state.mailbox()); }));
  std::vector<MailboxMessage> messages;
  ASSERT_TRUE(testing::wait_until([&] {
    messages = read_mailbox_messages(state.mailbox());
    return messages.size() == 1;
  }));
  EXPECT_EQ(messages[0].message_id, result.message_id);
  EXPECT_EQ(messages[0].test_id, "t-1");
  EXPECT_EQ(messages[0].sender_name, "Ada");
  // Replies are addressed to the sender's session id, thread-ada, and not to the display name,
  // which several agents may share.
  EXPECT_NE(messages[0].final_visible_body.find("\"to\": \"thread-ada\""), std::string::npos);
  EXPECT_NE(messages[0].final_visible_body.find("tamrel-operation:" + result.message_id),
            std::string::npos);
}

// A body a provider would get cut short, or the worker would refuse, gets no receipt.
TEST(MessagePipeline, ABodyThatCannotBeDeliveredWholeIsRefusedBeforeTheReceipt) {
  SendStateRoot state;
  // With no executable to start, accepted cases stop at a failed handoff and no worker runs. That
  // keeps large bodies from being delivered and leaves the check before the receipt as the thing
  // under test.
  testing::ScopedEnv exe("TAMREL_EXE", "/nonexistent/tamrel");
  testing::add_agents(
      {testing::sendable_agent("Cur", "cursor_cli", "cursor_cli:session:c-1"),
       testing::sendable_agent("Agy", "antigravity_cli", "antigravity_cli:session:1"),
       testing::sendable_agent("Ada", "codex", "thread-ada")});
  // Built from pieces because a std::string made from one literal would end at the NUL and hold
  // just "before"; this one holds all 12 bytes.
  const std::string with_nul = std::string("before") + '\0' + "after";
  struct Case {
    std::string target, body, error;
  };
  // The same NUL body is refused for the two command line providers and accepted for the mailbox,
  // so the rule depends on the provider. The size limit applies to the mailbox as well. The last
  // case shows that growth alone is no reason to refuse: 300,000 stray bytes become 900,000, still
  // below 1,048,576.
  const std::vector<Case> cases = {
      {"Cur", with_nul,
       "message body contains a NUL byte, which the cursor_cli provider cannot "
       "receive whole"},
      {"Agy", with_nul,
       "message body contains a NUL byte, which the antigravity_cli provider "
       "cannot receive whole"},
      // Passed on standard input or in a file: kept whole.
      {"mailbox", with_nul, ""},
      {"Cur", std::string(kMailboxMaxBodyBytes + 1, 'x'),
       "message body exceeds the one MiB limit (after invalid UTF-8 is replaced)"},
      // Each stray byte becomes three: 400,000 bytes grow past the limit.
      {"mailbox", std::string(400000, '\xff'),
       "message body exceeds the one MiB limit (after invalid UTF-8 is replaced)"},
      // Under the limit as given, over it once the sender line is added.
      {"mailbox", std::string(kMailboxMaxBodyBytes - 10, 'y'),
       "message body exceeds the one MiB limit (after invalid UTF-8 is replaced)"},
      {"mailbox", std::string(300000, '\xff'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.body.size()));
    const MessageSendResult result = send_with_default_state_paths(request_to(c.target, c.body));
    // Accepted cases carry an error too, the one from the failed handoff. Only errors about the
    // body are compared, and any other counts as none.
    EXPECT_EQ(result.error.starts_with("message body") ? result.error : "", c.error);
    EXPECT_EQ(result.accepted_by_tamrel, c.error.empty());
    // The checks below describe a refusal; an accepted case ends in a failed handoff and has
    // passed route_resolved.
    if (c.error.empty()) continue;
    EXPECT_EQ(result.state, "failed");
    const std::vector<std::string> seen = stages(state.delivery_log(), result.message_id);
    EXPECT_TRUE(seen.back().ends_with(":error")) << seen.back();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "route_resolved:ok"), 0);
    // A refused body must not stay behind in a delivery request file.
    EXPECT_FALSE(fs::exists(delivery_request_file_name(result.message_id)));
  }
  // Two of the seven cases expect no body error: the mailbox with the NUL and the mailbox with
  // 300,000 stray bytes.
  EXPECT_EQ(events_of_type(state.events(), "message_accepted_by_tamrel").size(), 2u);
}

// Acceptance and handoff are separate outcomes. Once the receipt is recorded it stands, so a
// caller has to read state and error as well as accepted_by_tamrel to learn that no worker
// started.
TEST(MessagePipeline, FailedHandoffKeepsTheReceiptButReportsTheFailure) {
  SendStateRoot state;
  testing::ScopedEnv exe("TAMREL_EXE", "/nonexistent/tamrel");
  const MessageSendResult result = send_with_default_state_paths(request_to("mailbox", "hi"));
  EXPECT_TRUE(result.accepted_by_tamrel);
  EXPECT_EQ(result.state, "delivery_worker_handoff_failed");
  // The error names the path that could not be started; the rest of its wording is left open.
  EXPECT_NE(result.error.find("/nonexistent/tamrel"), std::string::npos);
  EXPECT_EQ(events_of_type(state.events(), "message_accepted_by_tamrel").size(), 1u);
  EXPECT_EQ(events_of_type(state.events(), "delivery_handoff_failed").size(), 1u);
  EXPECT_EQ(stages(state.delivery_log(), result.message_id).back(),
            "delivery_worker_handoff_failed:error");
  // No worker will come to read the request file, so it must be gone after the failed handoff.
  EXPECT_FALSE(fs::exists(delivery_request_file_name(result.message_id)));
}

TEST(MessagePipeline, AnUnknownSenderSessionGetsOneTargetedDiscovery) {
  SendStateRoot state;
  // A sender whose registry row shows its session id as its name is no visible identity either.
  AgentRecord nameless = testing::sendable_agent("Ada", "codex", "thread-nameless");
  // The row exists and is sendable, but its name equals its session id, so showing it to the
  // target would tell no more than the raw id does.
  nameless.display_name = "thread-nameless";
  testing::add_agents({nameless});
  struct Case {
    std::string sender;
    std::string reason;
  };
  // The first sender is a session id that no row has. Only the start of its error is fixed here,
  // while the second case pins the reason as well.
  const Case cases[] = {
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "send requires explicit --from sender identity: "},
      {"thread-nameless",
       "send requires explicit --from sender identity: targeted sender discovery did not "
       "establish a visible normalized sender identity"},
  };
  for (const Case& c : cases) {
    const MessageSendResult result =
        send_with_default_state_paths(request_to("mailbox", "hi", c.sender));
    EXPECT_FALSE(result.accepted_by_tamrel) << c.sender;
    EXPECT_EQ(result.error.rfind(c.reason, 0), 0u) << c.sender << ": " << result.error;
  }
  // Both senders take the repair road, the one without a row and the one whose row has no usable
  // name, and both are still unresolved after discovery.
  EXPECT_EQ(events_of_type(state.events(), "registry_sender_requires_repair").size(), 2u);
  const auto unresolved =
      events_of_type(state.events(), "registry_sender_still_unresolved_after_targeted_discovery");
  ASSERT_EQ(unresolved.size(), 2u);
  // Events are read in log order, so the first one belongs to the first case.
  EXPECT_EQ(unresolved[0]["sender"], cases[0].sender);
  EXPECT_TRUE(events_of_type(state.events(), "delivery_handoff_started").empty());
}

TEST(MessagePipeline, AFinalVisibleBodyNeedsItsRelayedSenderAndGoesOutUnchanged) {
  SendStateRoot state;
  MessageSendRequest request = request_to("mailbox", "[relayed] exactly this", "");
  request.body_is_final_visible = true;
  // The body claims to be final but no sender came with it. The pipeline must refuse, since it
  // adds no sender line to such a body that could make up for it.
  const MessageSendResult refused = send_with_default_state_paths(request);
  EXPECT_FALSE(refused.accepted_by_tamrel);
  EXPECT_EQ(refused.error,
            "send requires resolved sender identity for final-visible relay body: final-visible "
            "body did not include a resolved sender identity");

  // The relay's sender fields take the place of the empty `sender`, and nobody called Remote Ada
  // is registered here: the identity is taken from the request.
  request.sender_resolved = true;
  request.sender_agent = " Remote Ada ";
  request.relayed_sender_node = "node-2";
  const MessageSendResult accepted = send_with_default_state_paths(request);
  ASSERT_TRUE(accepted.accepted_by_tamrel) << accepted.error;
  const auto handoff = events_of_type(state.events(), "delivery_handoff_started");
  ASSERT_EQ(handoff.size(), 1u);
  EXPECT_EQ(handoff[0]["body_policy"], "already_final_visible");
  std::vector<MailboxMessage> messages;
  ASSERT_TRUE(testing::wait_until([&] {
    messages = read_mailbox_messages(state.mailbox());
    return messages.size() == 1;
  }));
  // No sender line and no reply instructions are added, unlike the ordinary mailbox send above.
  EXPECT_EQ(messages[0].final_visible_body, "[relayed] exactly this");
  EXPECT_EQ(messages[0].sender_name, "Remote Ada");
  EXPECT_EQ(messages[0].sender_node, "node-2");
  // The request left sender_source empty, so this is the value the pipeline fills in for relayed
  // bodies.
  EXPECT_EQ(messages[0].sender_source, "final_visible_relay");
}

TEST(MessagePipeline, TargetRejectionsNameTheirCause) {
  SendStateRoot state;
  // The row's last_error has to come back in the refusal, as "not sendable: gone".
  AgentRecord unsendable = testing::sendable_agent("Quiet", "codex", "thread-q");
  unsendable.sendable = false;
  unsendable.last_error = "gone";
  AgentRecord unknown_provider = testing::sendable_agent("Odd", "weird", "odd-1");
  // The two Twin rows differ only in session id, so the name alone cannot choose between them.
  testing::add_agents({unsendable, unknown_provider,
                       testing::sendable_agent("Twin", "codex", "thread-t1"),
                       testing::sendable_agent("Twin", "codex", "thread-t2")});
  struct Case {
    std::string target;
    std::string error_prefix;
  };
  // The mailbox names with a tab or newline inside must not match: white space is trimmed at the
  // ends and is not treated as a plain space in the middle.
  const std::vector<Case> cases = {
      // Rows that need repair get one discovery; one still broken counts as unknown unless it
      // is unsendable, which says why.
      {"Quiet", "target is known but not sendable: gone"},
      {"Odd", "target is not in registry after targeted discovery. "},
      {"Twin", "target name is ambiguous; use an exact provider session id. "},
      {"Nobody",
       "target is not in registry after targeted discovery. targeted discovery "
       "searched providers for exact target; rows_found=0"},
      {"Tamrel\tMailbox", "target is not in registry after targeted discovery. "},
      {"Tamrel\nMailbox", "target is not in registry after targeted discovery. "},
  };
  for (const Case& c : cases) {
    const MessageSendResult result = send_with_default_state_paths(request_to(c.target, "hi"));
    EXPECT_FALSE(result.accepted_by_tamrel) << c.target;
    // Compares the start only, because some refusals go on with details of the discovery. A match
    // at position 0 is what makes rfind a prefix test.
    EXPECT_EQ(result.error.rfind(c.error_prefix, 0), 0u) << c.target << ": " << result.error;
  }
  EXPECT_EQ(events_of_type(state.events(), "registry_target_ambiguous").size(), 1u);
  // The two rows are Quiet and Odd. Twin is ambiguous and Nobody has no row, so neither is counted
  // here.
  EXPECT_EQ(events_of_type(state.events(), "registry_target_still_requires_repair").size(), 2u);
  EXPECT_TRUE(events_of_type(state.events(), "delivery_handoff_started").empty());

  // Names are compared by their trimmed key, so white space around a name still finds it.
  const MessageSendResult padded =
      send_with_default_state_paths(request_to("Tamrel Mailbox\n", "hi"));
  EXPECT_TRUE(padded.accepted_by_tamrel) << padded.error;
  // The result gives the registered name, not the padded text the caller typed.
  EXPECT_EQ(padded.target, "Tamrel Mailbox");
}

// A chat that discovery finds but cannot deliver to is known whether or not it is registered;
// only a target nothing found is missing.
TEST(MessagePipeline, RefusalsSayWhatBecameOfTheTarget) {
  testing::FakeProviderHome provider({"fake_copilot", {"copilot"}, "FAKE_COPILOT_LOG"});
  const testing::ScopedEnv no_card_probes("TAMREL_A2A_DISCOVERY_DISABLE_LOCAL_SCAN", "1");
  const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string address = "copilot_cli:session:" + id;
  testing::write_file(provider.home() / ".copilot" / "session-state" / id / "workspace.yaml",
                      "id: " + id + "\nname: My Pilot\ncwd: " + provider.work().string() +
                          "\nclient_name: github/cli\n");
  // Disabled, yet still in the registry: the refusal must say so instead of reporting the target
  // as missing.
  AgentRecord retired = testing::sendable_agent("Retired", "codex", "thread-retired");
  retired.enabled = false;
  testing::add_agents({retired});

  const std::string no_proof =
      "target is known but not sendable: copilot CLI session has no enrollment proof: workspace "
      "metadata is session persistence evidence only";
  // Holds the checks common to every refusal and returns the result, so that each caller can go on
  // to compare the error and the target.
  const auto refusal = [](const std::string& target) {
    const MessageSendResult result = send_with_default_state_paths(request_to(target, "hi"));
    EXPECT_FALSE(result.accepted_by_tamrel) << target;
    EXPECT_EQ(result.state, "failed") << target;
    return result;
  };

  // The user's own session, before it ever called Tamrel: found by name and by address.
  for (const std::string& target : {std::string("My Pilot"), address}) {
    // No registry row exists yet, so name and provider in the result can only come from what
    // discovery found in the workspace file.
    const MessageSendResult before = refusal(target);
    EXPECT_EQ(before.error, no_proof) << target;
    EXPECT_EQ(before.target, "My Pilot");
    EXPECT_EQ(before.provider, "copilot_cli");
  }

  // Once it has sent through Tamrel its MCP server has registered it, and the next discovery
  // keeps the row but marks it unsendable: the answer stays the same.
  const CliRunResult registered = run_cli_in_process(
      {"registry", "add-agent", "--name", "My Pilot", "--provider", "copilot_cli", "--session",
       address, "--node", "local", "--source", "mcp_sender_identity", "--raw-meta", "{}"});
  ASSERT_EQ(registered.exit_code, 0) << registered.stdout << registered.stderr;
  // A full discovery has to run between registering and sending, as it is the step that marks the
  // new row unsendable.
  const CliRunResult discovered = run_cli_in_process({"discover", "all"});
  ASSERT_EQ(discovered.exit_code, 0) << discovered.stdout << discovered.stderr;
  const MessageSendResult after = refusal("My Pilot");
  EXPECT_EQ(after.error, no_proof);
  EXPECT_EQ(after.provider, "copilot_cli");

  struct Case {
    std::string target;
    std::string error_prefix;
  };
  // Name, agent id and session id all lead to the same disabled row. The near misses include a
  // cut-off session address, which shows that a partial id does not match.
  const std::vector<Case> cases = {
      {"Retired", "target is disabled"},
      {"agent-thread-retired", "target is disabled"},
      {"thread-retired", "target is disabled"},
      // Near misses of both: nothing found them.
      {"Retire", "target is not in registry after targeted discovery. "},
      {"My Pilot 2", "target is not in registry after targeted discovery. "},
      {"copilot_cli:session:7c9e6679", "target is not in registry after targeted discovery. "},
  };
  for (const Case& c : cases) {
    const MessageSendResult result = refusal(c.target);
    EXPECT_EQ(result.error.rfind(c.error_prefix, 0), 0u) << c.target << ": " << result.error;
    if (c.error_prefix == "target is disabled") {
      // The disabled refusal is compared whole, because it carries no discovery detail after it;
      // the result names the row even when an id was used to find it.
      EXPECT_EQ(result.error, "target is disabled");
      EXPECT_EQ(result.target, "Retired");
    }
  }
  EXPECT_TRUE(events_of_type(provider.state().events(), "delivery_handoff_started").empty());
  EXPECT_TRUE(provider.runs().empty());
}

TEST(MessagePipeline, UnknownTargetGoesToTheLiveUpstreamOutboxWhenOneIsNamed) {
  SendStateRoot state;
  MessagePipelineOptions options;
  // Cuts the rate limit's delays to one millisecond so that repeated sends do not slow the test.
  options.rate_limit.delays.fill(std::chrono::milliseconds(1));
  const fs::path outbox = state.root() / "runtime" / "live-upstream-req_1.jsonl";
  MessageSendRequest request = request_to("far-away", "line1\n\"q\"");
  // The spaces around the path must be trimmed before it is checked and opened; the detail below
  // shows the bare path.
  request.live_upstream_outbox = "  " + outbox.string() + " ";
  const MessageSendResult result = send_with_default_state_paths(request, options);
  EXPECT_TRUE(result.accepted_by_tamrel);
  // The relay writes the message during the send itself, so provider acceptance is already known
  // when the call returns.
  EXPECT_TRUE(result.accepted_by_provider);
  EXPECT_EQ(result.state, "accepted_by_live_upstream_relay");
  EXPECT_EQ(result.provider, "live_upstream_relay");
  EXPECT_EQ(result.detail, "outbox=" + outbox.string());
  // Compared byte for byte: the newline and quotes in the body are escaped, so one message stays
  // one line of the outbox. The request named no sender node, which is written as "local".
  EXPECT_EQ(testing::read_file(outbox),
            "{\"type\":\"upstream_message\",\"message_id\":\"" + result.message_id +
                "\",\"target\":\"far-away\",\"body\":\"line1\\n\\\"q\\\"\",\"from\":\"Ada\","
                "\"from_node\":\"local\"}\n");
  // The relay takes over before the target stage is logged, so neither a target_resolved error nor
  // a handoff appears.
  EXPECT_EQ(stages(state.delivery_log(), result.message_id),
            (std::vector<std::string>{"accepted:ok"}));

  // Any other path is refused and the message is rejected as unknown.
  request.live_upstream_outbox = (state.root() / "elsewhere.jsonl").string();
  // Same target, different outbox: the path lies outside the runtime folder and lacks the
  // live-upstream name, so this time the unknown target is rejected.
  const MessageSendResult refused = send_with_default_state_paths(request, options);
  EXPECT_FALSE(refused.accepted_by_tamrel);
  const auto failed = events_of_type(state.events(), "live_upstream_message_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["reason"],
            "could not open live upstream outbox: " + (state.root() / "elsewhere.jsonl").string());
}

}  // namespace
}  // namespace tamrel
