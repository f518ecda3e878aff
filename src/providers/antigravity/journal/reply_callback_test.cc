/*
 * Runs the callback operations against a real journal file in a temporary folder, starting from
 * one persisted send request. The tests walk through the allowed order of claim, binding, handoff
 * and terminal, then try each step with wrong or missing values and compare the exact message.
 * Many also count the journal's lines or compare its text, since a refused or repeated call must
 * leave the file alone.
 */
#include "providers/antigravity/journal/reply_callback.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "providers/antigravity/journal/operation_journal_queries.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// A complete claim plus body_bytes, a field the claim itself does not need. The order matters: one
// test changes source_context by its index, 4, and another expects the fields in the file in this
// order.
FactFields claim_fields(const std::string& operation_id, const std::string& token,
                        const std::string& conversation = "conv") {
  return {{"operation_id", operation_id},
          {"conversation_id", conversation},
          {"mcp_request_id", "17"},
          {"to", "agent-a"},
          {"source_context", "tamrel-operation:" + operation_id},
          {"dispatch_token", token},
          {"body_bytes", "5"}};
}

// The members are initialised in the order they stand: the temporary folder exists before
// LOCALAPPDATA points at it, and the variable is set before the operation folder is worked out.
// Moving folder up would compute it with the variable not yet set.
class ReplyCallback : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv state{"LOCALAPPDATA", root.path().string()};
  std::filesystem::path folder = antigravity_cli_operation_directory("op");
  std::string error;

  void SetUp() override {
    // The stored conversation has a leading space on purpose. Claims name "conv", so they match
    // only because the persisted value is trimmed. This record also makes the starting fact count
    // 1.
    ASSERT_TRUE(append_operation_fact(folder, "request_persisted",
                                      {{"operation", "send"}, {"conversation_id", " conv"}}));
  }
  std::string facts() { return read_file(folder / "facts.jsonl"); }
  // Each record ends in a newline, so counting newlines counts the finished facts; a torn last
  // line would not be counted.
  std::size_t fact_count() {
    std::string text = facts();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Leaves three facts: request, claim and binding. An ASSERT in a helper ends only the helper, so
  // after a failure here the calling test still runs on.
  void claim_and_bind() {
    ASSERT_TRUE(claim_response_callback(folder, claim_fields("op", "tok"), &error)) << error;
    ASSERT_TRUE(
        bind_callback_dispatch(folder, "tok", "msg", "agent-a", "tamrel-operation:op", &error))
        << error;
  }
};

// Follows one reply through a rejection and a second claim, trying a further claim at each stage
// to see which message it gets.
TEST_F(ReplyCallback, ClaimIsExclusiveUntilRejected) {
  ASSERT_TRUE(claim_response_callback(folder, claim_fields("op", "tok"), &error)) << error;
  // The search starts at "fact" and so does not depend on the sequence number. It also shows that
  // body_bytes is kept.
  EXPECT_NE(
      facts().find(
          "\"fact\":\"response_callback_received\",\"operation_id\":\"op\",\"conversation_id\":"
          "\"conv\","
          "\"mcp_request_id\":\"17\",\"to\":\"agent-a\",\"source_context\":\"tamrel-operation:op\","
          "\"dispatch_token\":\"tok\",\"body_bytes\":\"5\"}"),
      std::string::npos);
  // The same token again is still refused: a claim, unlike a binding, cannot be confirmed by
  // repeating it.
  EXPECT_FALSE(claim_response_callback(folder, claim_fields("op", "tok"), &error));
  EXPECT_EQ(error, "Antigravity CLI response callback is already being dispatched");
  EXPECT_FALSE(reject_response_callback(folder, "other", {}, &error));
  EXPECT_EQ(error, "Antigravity CLI response callback rejection does not own the active claim");
  // The padded token must match the claimed "tok".
  ASSERT_TRUE(reject_response_callback(folder, " tok ", {{"reason", "pipeline refused"}}, &error))
      << error;
  ASSERT_TRUE(claim_response_callback(folder, claim_fields("op", "tok2"), &error)) << error;

  ASSERT_TRUE(
      bind_callback_dispatch(folder, "tok2", "msg", "agent-a", "tamrel-operation:op", &error))
      << error;
  EXPECT_FALSE(claim_response_callback(folder, claim_fields("op", "tok3"), &error));
  EXPECT_EQ(error, "Antigravity CLI response callback already has a delivery dispatch binding");
  // "tok2" does own the claim, so it is the binding alone that stops this rejection.
  EXPECT_FALSE(reject_response_callback(folder, "tok2", {}, &error));
  EXPECT_EQ(error, "Antigravity CLI response callback dispatch has already started");
  ASSERT_TRUE(record_callback_handoff_started(folder, "tok2", "msg", {}, &error)) << error;
  // The binding is still there, yet the message has changed from the one above, because the
  // handoff is tested before the binding.
  EXPECT_FALSE(claim_response_callback(folder, claim_fields("op", "tok3"), &error));
  EXPECT_EQ(error, "Antigravity CLI response callback was already claimed");
}

// Each case spoils a different part of the claim. They can share one journal because a refused
// claim writes nothing.
TEST_F(ReplyCallback, ClaimMustNameThisOperationAndItsConversation) {
  struct Case {
    const char* name;
    FactFields fields;
    std::string error;
  };
  FactFields other_context = claim_fields("op", "tok");
  // Index 4 is source_context in claim_fields. The id stays "op", so only the context disagrees.
  other_context[4].second = "tamrel-operation:other";
  // The first case also has a wrong context, "x", but the missing "to" is reported because
  // completeness is checked first. The "other operation" claim agrees with itself and fails only
  // because it is made in the folder of "op".
  const Case cases[] = {
      {"missing to",
       {{"operation_id", "op"},
        {"conversation_id", "conv"},
        {"mcp_request_id", "1"},
        {"source_context", "x"},
        {"dispatch_token", "t"}},
       "Antigravity CLI response callback claim is missing its exact dispatch binding"},
      {"other context", other_context,
       "Antigravity CLI response callback claim does not match its operation directory"},
      {"other operation", claim_fields("other", "tok"),
       "Antigravity CLI response callback claim does not match its operation directory"},
      {"other conversation", claim_fields("op", "tok", "conv2"),
       "Antigravity CLI response callback claim does not match its persisted conversation"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(claim_response_callback(folder, c.fields, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // The missing field is refused before the folder is looked at.
  EXPECT_FALSE(claim_response_callback(root / "nowhere", cases[0].fields, &error));
  EXPECT_EQ(error, cases[0].error);
  // A complete claim gets as far as the folder check, which then gives the message.
  EXPECT_FALSE(claim_response_callback(root / "nowhere", claim_fields("op", "tok"), &error));
  EXPECT_EQ(error, "Antigravity CLI operation does not exist");
  // Only the request written by SetUp is there after all six refusals.
  EXPECT_EQ(fact_count(), 1u);
}

// The path ends in "/." and so differs as text while naming the same directory. A plain comparison
// of the paths would refuse it.
TEST_F(ReplyCallback, ClaimAcceptsOtherSpellingsOfItsFolder) {
  EXPECT_TRUE(claim_response_callback(folder / ".", claim_fields("op", "tok"), &error)) << error;
}

// A create request holds no conversation, so the claim has to wait for the fact that identifies
// it.
TEST_F(ReplyCallback, CreateClaimNeedsItsIdentifiedConversation) {
  const auto create = antigravity_cli_operation_directory("create-op");
  ASSERT_TRUE(append_operation_fact(create, "request_persisted", {{"operation", "create"}}));
  // The operation and context are right; only the conversation is still unknown, which gives the
  // same message as a wrong one.
  EXPECT_FALSE(claim_response_callback(create, claim_fields("create-op", "tok"), &error));
  EXPECT_EQ(error,
            "Antigravity CLI response callback claim does not match its persisted conversation");
  ASSERT_TRUE(
      append_operation_fact(create, "conversation_identified", {{"conversation_id", "conv"}}));
  // The claim refused above now passes unchanged, which also shows that the refusal left no claim
  // behind.
  EXPECT_TRUE(claim_response_callback(create, claim_fields("create-op", "tok"), &error)) << error;

  const auto unpersisted = antigravity_cli_operation_directory("bare");
  // Writing some other fact gives this operation a folder and a journal, so the claim gets past
  // the folder check and fails for want of a request.
  ASSERT_TRUE(append_operation_fact(unpersisted, "progress", {}));
  EXPECT_FALSE(claim_response_callback(unpersisted, claim_fields("bare", "tok"), &error));
  EXPECT_EQ(error, "Antigravity CLI operation has no persisted request");
}

// Tries the wrong bindings first, while the claim is open, then the right one, then a repeat and a
// conflict.
TEST_F(ReplyCallback, BindingIsWrittenOnceAndConfirmed) {
  ASSERT_TRUE(claim_response_callback(folder, claim_fields("op", "tok"), &error)) << error;
  // A message id of one space is empty once trimmed, so it counts as missing.
  EXPECT_FALSE(
      bind_callback_dispatch(folder, "tok", " ", "agent-a", "tamrel-operation:op", &error));
  EXPECT_EQ(error, "Antigravity CLI callback delivery binding is incomplete");
  EXPECT_FALSE(
      bind_callback_dispatch(folder, "wrong", "msg", "agent-a", "tamrel-operation:op", &error));
  EXPECT_EQ(error, "Antigravity CLI callback delivery does not own the active claim");
  EXPECT_FALSE(
      bind_callback_dispatch(folder, "tok", "msg", "agent-b", "tamrel-operation:op", &error));
  EXPECT_EQ(
      error,
      "Antigravity CLI callback delivery did not match the claimed target and source context");
  // "op2" begins with the claimed context, so this would pass if only the start of the text were
  // compared.
  EXPECT_FALSE(
      bind_callback_dispatch(folder, "tok", "msg", "agent-a", "tamrel-operation:op2", &error));
  EXPECT_EQ(
      error,
      "Antigravity CLI callback delivery did not match the claimed target and source context");

  // Succeeds although four refusals came before it, so none of them used up the claim. The token
  // and message id are padded here and must be stored without the spaces.
  ASSERT_TRUE(
      bind_callback_dispatch(folder, " tok", "msg ", "agent-a", "tamrel-operation:op", &error))
      << error;
  // The conversation and request id were not passed to the call; they come from the claim.
  EXPECT_NE(facts().find("\"fact\":\"response_callback_dispatch_bound\",\"operation_id\":\"op\","
                         "\"conversation_id\":"
                         "\"conv\",\"mcp_request_id\":\"17\",\"dispatch_token\":\"tok\",\"callback_"
                         "message_id\":\"msg\","
                         "\"to\":\"agent-a\",\"source_context\":\"tamrel-operation:op\"}\n"),
            std::string::npos);
  const std::size_t count = fact_count();
  // The identical binding is confirmed, and the unchanged count shows that it was not written
  // twice.
  EXPECT_TRUE(
      bind_callback_dispatch(folder, "tok", "msg", "agent-a", "tamrel-operation:op", &error))
      << error;
  EXPECT_EQ(fact_count(), count);
  EXPECT_FALSE(
      bind_callback_dispatch(folder, "tok", "msg2", "agent-a", "tamrel-operation:op", &error));
  EXPECT_EQ(error,
            "Antigravity CLI callback delivery conflicts with its persisted dispatch binding");
}

// Covers the last two steps: what they refuse, what they write and what a repeat does.
TEST_F(ReplyCallback, HandoffAndTerminalNeedTheExactBinding) {
  // There is not even a claim yet, but the message speaks of the binding because that is checked
  // first.
  EXPECT_FALSE(
      record_operation_terminal_response(folder, "tok", "msg", "response_received", {}, &error));
  EXPECT_EQ(error, "Antigravity CLI callback delivery has no persisted dispatch binding");
  claim_and_bind();

  EXPECT_FALSE(record_callback_handoff_started(folder, "tok", "", {}, &error));
  EXPECT_EQ(error, "Antigravity CLI callback handoff requires its exact dispatch binding");
  EXPECT_FALSE(record_callback_handoff_started(folder, "tok", "msg-other", {}, &error));
  EXPECT_EQ(error,
            "Antigravity CLI callback delivery did not match its persisted dispatch binding");
  EXPECT_FALSE(record_operation_terminal_response(folder, "tok", "msg-other", "response_received",
                                                  {}, &error));
  EXPECT_EQ(error,
            "Antigravity CLI callback delivery did not match its persisted dispatch binding");
  // The token and message id are right, so only the name of the fact is at fault.
  EXPECT_FALSE(
      record_operation_terminal_response(folder, "tok", "msg", "response_done", {}, &error));
  EXPECT_EQ(error, "terminal response fact must be response_received or response_failed");
  EXPECT_FALSE(
      record_operation_terminal_response(folder, "", "msg", "response_failed", {}, &error));
  EXPECT_EQ(error,
            "Antigravity CLI callback terminal response requires its exact dispatch binding");

  ASSERT_TRUE(record_callback_handoff_started(folder, "tok", "msg", {{"worker", "1"}}, &error))
      << error;
  std::size_t count = fact_count();
  // The repeat leaves out the "worker" field and still succeeds, since fields are not compared and
  // nothing is written.
  EXPECT_TRUE(record_callback_handoff_started(folder, "tok", "msg", {}, &error)) << error;
  EXPECT_EQ(fact_count(), count);

  ASSERT_TRUE(record_operation_terminal_response(folder, "tok", "msg", "response_received",
                                                 {{"state", "ok"}}, &error))
      << error;
  // The caller's own field comes first and the exact pair is added after it.
  EXPECT_NE(
      facts().find("\"fact\":\"response_received\",\"state\":\"ok\",\"dispatch_token\":\"tok\","
                   "\"callback_message_id\":\"msg\"}\n"),
      std::string::npos);
  count = fact_count();
  EXPECT_TRUE(
      record_operation_terminal_response(folder, "tok", "msg", "response_received", {}, &error))
      << error;
  EXPECT_EQ(fact_count(), count);
  // The other terminal fact is a conflict and not a repeat, so the first outcome stands.
  EXPECT_FALSE(
      record_operation_terminal_response(folder, "tok", "msg", "response_failed", {}, &error));
  EXPECT_EQ(error, "Antigravity CLI operation has a conflicting terminal response fact");
  EXPECT_EQ(fact_count(), count);
}

// The terminal is written with no handoff before it. The handoff that arrives late returns true,
// but the count stays the same because the reply has already ended.
TEST_F(ReplyCallback, HandoffAfterTerminalIsConfirmedWithoutWriting) {
  claim_and_bind();
  ASSERT_TRUE(
      record_operation_terminal_response(folder, "tok", "msg", "response_failed", {}, &error))
      << error;
  const std::size_t count = fact_count();
  EXPECT_TRUE(record_callback_handoff_started(folder, "tok", "msg", {}, &error)) << error;
  EXPECT_EQ(fact_count(), count);
}

// Tests the merge by itself first, then through a terminal response.
TEST_F(ReplyCallback, ExactFieldsMergeWithCallerFields) {
  FactFields merged;
  EXPECT_TRUE(merge_exact_fact_fields({{"a", "1"}, {"dispatch_token", "  tok "}},
                                      {{"dispatch_token", "tok"}, {"b", "2"}}, merged, &error))
      << error;
  // The trimmed token stays in its place as the second field, and only "b", which the caller did
  // not give, is added at the end.
  EXPECT_EQ(merged, (FactFields{{"a", "1"}, {"dispatch_token", "tok"}, {"b", "2"}}));
  EXPECT_FALSE(merge_exact_fact_fields({{"dispatch_token", "tik"}}, {{"dispatch_token", "tok"}},
                                       merged, &error));
  EXPECT_EQ(error, "operation fact field conflicts with exact dispatch_token binding");
  // The caller's fields are checked even when there are no exact pairs to merge.
  EXPECT_FALSE(merge_exact_fact_fields({{"sequence", "1"}}, {}, merged, &error));
  EXPECT_EQ(error, "operation fact fields may not replace sequence or fact");

  claim_and_bind();
  // The arguments match the binding, but a field contradicts them. If it were written, the record
  // would name a message other than the one bound.
  EXPECT_FALSE(record_operation_terminal_response(folder, "tok", "msg", "response_received",
                                                  {{"callback_message_id", "other"}}, &error));
  EXPECT_EQ(error, "operation fact field conflicts with exact callback_message_id binding");
  // The same call with a field that agrees after trimming goes through, and the token appears once
  // in the record.
  ASSERT_TRUE(record_operation_terminal_response(folder, "tok", "msg", "response_received",
                                                 {{"dispatch_token", " tok "}}, &error))
      << error;
  EXPECT_NE(facts().find("\"fact\":\"response_received\",\"dispatch_token\":\"tok\",\"callback_"
                         "message_id\":\"msg\"}"),
            std::string::npos);
}

TEST_F(ReplyCallback, RefusalsOnAnInvalidJournalWriteNothing) {
  claim_and_bind();
  // Adds a tail with no newline after three good records, as a write that was cut short would
  // leave.
  testing::write_file(folder / "facts.jsonl", facts() + "torn");
  const std::string before = facts();
  EXPECT_FALSE(
      record_operation_terminal_response(folder, "tok", "msg", "response_received", {}, &error));
  EXPECT_EQ(
      error,
      "invalid operation facts journal: operation facts journal ends with an incomplete record");
  // On a whole journal this repeat would be confirmed with true. Here the load fails first, so
  // even a call that would write nothing is refused.
  EXPECT_FALSE(
      bind_callback_dispatch(folder, "tok", "msg", "agent-a", "tamrel-operation:op", &error));
  // The torn tail is still there: a refusal does not repair or shorten the file.
  EXPECT_EQ(facts(), before);
}

}  // namespace
}  // namespace tamrel
