/*
 * Runs the binding and the terminal step against real operation journals in a temporary state
 * folder, and judges them by the error text, the standard error output and the lines of
 * facts.jsonl. The fixture persists one operation and claims its callback, then holds a delivery
 * request that matches the claim. The tests change one part of that request or of the delivery
 * result at a time, so that a refusal can be put down to that part.
 */
#include "pipeline/callback_binding.h"

#include <gtest/gtest.h>

#include "providers/antigravity/journal/operation_journal_queries.h"
#include "providers/antigravity/journal/reply_callback.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// Stands on both sides of the match: as the claim's "to" and as the session id of the delivery's
// target.
constexpr const char* kReplyAddress =
    "antigravity_cli:conversation:11111111-2222-3333-4444-555555555555";

// Holds operation "op-1" with an active claim and a request that binds to it as it stands. Tests
// that need another operation build its folder themselves and reuse the rest of this request.
class CallbackBinding : public ::testing::Test {
 protected:
  // The order of these members matters, since they are initialised as declared: the environment
  // variable needs the folder's path, and the operation directory is asked for only once the
  // variable points there.
  TempDir root;
  ScopedEnv state{"LOCALAPPDATA", root.path().string()};
  std::filesystem::path folder = antigravity_cli_operation_directory("op-1");
  DeliveryRequest request;
  std::string operation_id;
  std::filesystem::path operation_directory;
  std::string error;

  void SetUp() override {
    std::string claim_error;
    // The conversation id here must agree with the one in the claim below;
    // ClaimForAnotherConversationCannotBeBound shows the claim refused when they differ.
    ASSERT_TRUE(append_operation_fact(folder, "request_persisted",
                                      {{"operation", "send"}, {"conversation_id", "conv"}}));
    // The send tool claims with "to" equal to the reply address the operation
    // persisted, which is the target row's session id of the reply delivery.
    ASSERT_TRUE(claim_response_callback(folder,
                                        {{"operation_id", "op-1"},
                                         {"conversation_id", "conv"},
                                         {"mcp_request_id", "3"},
                                         {"to", kReplyAddress},
                                         {"source_context", "tamrel-operation:op-1"},
                                         {"dispatch_token", "tok"}},
                                        &claim_error))
        << claim_error;
    // Equal to the claim's dispatch_token: the delivery proves with its test id that it owns the
    // claim.
    request.test_id = "tok";
    request.message_id = "msg";
    request.target.provider_session_id = kReplyAddress;
    // The blanks around this value and the source context are deliberate: a successful bind then
    // also shows that both are trimmed before they are compared.
    request.sender.sender_source = " antigravity_cli_exact_response_callback ";
    request.source_context = " tamrel-operation:op-1 ";
  }
  // Writes into the fixture's own outputs, so a second call in a test also starts from the values
  // the first one left.
  bool bind() { return bind_request_callback(request, operation_id, operation_directory, error); }
  // Reads the journal afresh at each call, so two results can be compared to see whether a step
  // wrote anything.
  std::string facts() { return read_file(folder / "facts.jsonl"); }
};

TEST_F(CallbackBinding, BindsTheTargetSessionToTheClaimedTo) {
  ASSERT_TRUE(bind()) << error;
  EXPECT_EQ(operation_id, "op-1");
  EXPECT_EQ(operation_directory, folder);
  EXPECT_EQ(error, "");
  EXPECT_NE(facts().find(std::string("\"fact\":\"response_callback_dispatch_bound\"")),
            std::string::npos);
  // A second bind must succeed without adding a line, because terminalize_callback_after_delivery
  // binds again whatever was bound before.
  const std::string once = facts();
  EXPECT_TRUE(bind()) << error;
  EXPECT_EQ(facts(), once);
  // Blanks after the prefix pass the callback's validation, and bind the same claim.
  request.source_context = "tamrel-operation:  op-1 ";
  EXPECT_TRUE(bind()) << error;
  EXPECT_EQ(facts(), once);

  // All but the target still matches the claim, and the earlier successful bind does not excuse
  // the difference.
  request.target.provider_session_id = "antigravity_cli:conversation:other";
  EXPECT_FALSE(bind());
  EXPECT_EQ(
      error,
      "Antigravity CLI callback delivery did not match the claimed target and source context");
}

// The first case is no callback at all and must leave the error empty. The next six are refused by
// bind_request_callback's own checks of the request, and the last two pass those and are refused
// against the journal.
TEST_F(CallbackBinding, RecognisesOnlyCompleteExactCallbacks) {
  struct Case {
    const char* name;
    void (*change)(DeliveryRequest&);
    std::string error;
  };
  const Case cases[] = {
      {"plain delivery", [](DeliveryRequest& r) { r.sender.sender_source = "registry"; }, ""},
      {"no dispatch token", [](DeliveryRequest& r) { r.test_id = " "; },
       "Antigravity CLI callback attribution is incomplete"},
      {"no message id", [](DeliveryRequest& r) { r.message_id.clear(); },
       "Antigravity CLI callback attribution is incomplete"},
      {"no target session", [](DeliveryRequest& r) { r.target.provider_session_id.clear(); },
       "Antigravity CLI callback attribution is incomplete"},
      {"prefix not at start",
       [](DeliveryRequest& r) { r.source_context = "x tamrel-operation:op-1"; },
       "Antigravity CLI callback attribution is incomplete"},
      {"bare prefix", [](DeliveryRequest& r) { r.source_context = "tamrel-operation:"; },
       "Antigravity CLI callback operation ID is empty"},
      {"prefix and blanks", [](DeliveryRequest& r) { r.source_context = "tamrel-operation:   "; },
       "Antigravity CLI callback operation ID is empty"},
      {"wrong token", [](DeliveryRequest& r) { r.test_id = "other"; },
       "Antigravity CLI callback delivery does not own the active claim"},
      {"unknown operation", [](DeliveryRequest& r) { r.source_context = "tamrel-operation:op-2"; },
       "Antigravity CLI operation does not exist"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's change out of the next, while the output
    // variables are shared and so must be reset by the call itself.
    DeliveryRequest changed = request;
    c.change(changed);
    EXPECT_FALSE(bind_request_callback(changed, operation_id, operation_directory, error))
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // None of the refusals may leave a trace in the journal of "op-1", or a later rightful delivery
  // could meet a binding it did not make.
  EXPECT_EQ(facts().find("response_callback_dispatch_bound"), std::string::npos);
}

// The first bind persists "msg" as the message of this dispatch. The same token with "msg-2" is
// then a conflict, so one claim cannot serve two messages.
TEST_F(CallbackBinding, WrongMessageIdOrConversationAfterBindingIsRefused) {
  ASSERT_TRUE(bind()) << error;
  request.message_id = "msg-2";
  EXPECT_FALSE(bind());
  EXPECT_EQ(error,
            "Antigravity CLI callback delivery conflicts with its persisted dispatch binding");
}

TEST_F(CallbackBinding, ClaimForAnotherConversationCannotBeBound) {
  const auto other = antigravity_cli_operation_directory("op-3");
  ASSERT_TRUE(append_operation_fact(other, "request_persisted",
                                    {{"operation", "send"}, {"conversation_id", "conv"}}));
  std::string claim_error;
  // The operation was persisted for "conv" but the claim names "conv-2", so the claim is refused
  // and "op-3" is left without an active one.
  EXPECT_FALSE(claim_response_callback(other,
                                       {{"operation_id", "op-3"},
                                        {"conversation_id", "conv-2"},
                                        {"mcp_request_id", "3"},
                                        {"to", kReplyAddress},
                                        {"source_context", "tamrel-operation:op-3"},
                                        {"dispatch_token", "tok"}},
                                       &claim_error));
  // Token, message and target still come from the fixture; only the operation changes, and a token
  // that is good for "op-1" gives no right to "op-3".
  request.source_context = "tamrel-operation:op-3";
  EXPECT_FALSE(bind());
  EXPECT_EQ(error, "Antigravity CLI callback delivery does not own the active claim");
}

// The third and fourth cases differ only in state: both are accepted and degraded, but
// "response_received" shows that a reply came, while "accepted_by_provider" does not and is
// recorded as failed.
TEST_F(CallbackBinding, TerminalFactFollowsTheDeliveryOutcome) {
  struct Case {
    bool accepted;
    bool degraded;
    std::string state;
    std::string fact;
  };
  const Case cases[] = {
      {true, false, "accepted_by_provider", "response_received"},
      {true, true, "response_received_with_provider_process_error", "response_received"},
      {true, true, "response_received", "response_received"},
      {true, true, "accepted_by_provider", "response_failed"},
      {false, false, "failed", "response_failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs an operation of its own, as an operation that already has one terminal
    // response refuses a different one.
    const std::string id = "case-" + std::to_string(n++);
    const auto case_folder = antigravity_cli_operation_directory(id);
    std::string setup_error;
    ASSERT_TRUE(append_operation_fact(case_folder, "request_persisted",
                                      {{"operation", "send"}, {"conversation_id", "c"}}));
    ASSERT_TRUE(claim_response_callback(case_folder,
                                        {{"operation_id", id},
                                         {"conversation_id", "c"},
                                         {"mcp_request_id", "1"},
                                         {"to", kReplyAddress},
                                         {"source_context", "tamrel-operation:" + id},
                                         {"dispatch_token", "tok"}},
                                        &setup_error))
        << setup_error;
    DeliveryRequest delivery = request;
    // The token, message id and target still fit, since every case's claim uses the same "tok" and
    // reply address.
    delivery.source_context = "tamrel-operation:" + id;
    DeliveryResult result;
    result.provider = "antigravity_cli";
    result.state = c.state;
    result.accepted = c.accepted;
    result.degraded = c.degraded;
    result.method_used = "m";
    result.error = c.accepted ? "" : "provider said no";
    // No bind comes first: the terminal step has to make the binding itself before it can record
    // the outcome.
    terminalize_callback_after_delivery(delivery, result);

    const std::string boundary = c.fact == "response_received"
                                     ? "callback_downstream_provider_accepted"
                                     : "callback_downstream_provider_failed";
    // The match is on raw text, so it also fixes the order of the members: the facts handed over
    // come first, then the dispatch token and message id, which are not among them and are added
    // when the fact is recorded. The closing brace and line break show that nothing follows.
    EXPECT_NE(read_file(case_folder / "facts.jsonl")
                  .find("\"fact\":\"" + c.fact + "\",\"operation_id\":\"" + id +
                        "\",\"downstream_provider\":\"antigravity_cli\",\"downstream_state\":\"" +
                        c.state + "\",\"downstream_method\":\"m\",\"receipt_boundary\":\"" +
                        boundary + "\",\"error\":\"" + result.error +
                        "\",\"dispatch_token\":\"tok\",\"callback_message_id\":\"msg\"}\n"),
              std::string::npos)
        << c.state;
  }
}

// Four calls, two lines of output. The first records success silently, the second tries to record
// failure over it and is refused, the plain delivery is passed over silently, and the one without
// a token is reported as incomplete.
TEST_F(CallbackBinding, TerminalRefusalsGoToStandardError) {
  DeliveryResult result;
  result.accepted = true;
  ::testing::internal::CaptureStderr();
  terminalize_callback_after_delivery(request, result);
  result.accepted = false;
  terminalize_callback_after_delivery(request, result);
  DeliveryRequest plain = request;
  plain.sender.sender_source = "cli";
  terminalize_callback_after_delivery(plain, result);
  DeliveryRequest incomplete = request;
  incomplete.test_id.clear();
  terminalize_callback_after_delivery(incomplete, result);
  // Compared as a whole, so an extra line from the first or the plain call would fail here too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "delivery worker could not terminalize Antigravity CLI callback: Antigravity CLI "
            "operation has a "
            "conflicting terminal response fact\n"
            "delivery worker rejected Antigravity CLI callback attribution: Antigravity CLI "
            "callback attribution is "
            "incomplete\n");
  // The refused second call must not have replaced the outcome recorded first.
  EXPECT_EQ(operation_response_state(folder), "received");
}

}  // namespace
}  // namespace tamrel
