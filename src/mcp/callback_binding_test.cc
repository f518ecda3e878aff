/*
 * Runs callbacks for a send operation through handle_mcp_request and checks both the text answered
 * and the facts left in the journal. The fixture points the state directories at a temporary one,
 * persists the request for op-42 and replaces the command runner; its helpers build the tools/call
 * request, capture stdout and read facts back. The prefix parsing is tested by itself, without the
 * fixture.
 */
#include "mcp/callback_binding.h"

#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mcp/framing.h"
#include "mcp/request.h"
#include "providers/antigravity/journal/operation_facts_file.h"
#include "providers/antigravity/journal/operation_journal_queries.h"
#include "support/temp_dir.h"
#include "support/test_seams.h"

namespace tamrel {
namespace {

using Json = nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// The upper-case letters must come through parsing unchanged, since validation compares the parsed
// id with the persisted text and the claim is checked for the same spelling.
constexpr const char* kConversation = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
constexpr const char* kOperation = "op-42";

// An Antigravity CLI chat started for a send operation answers it through the send tool.
class AntigravityCallback : public ::testing::Test {
 protected:
  AntigravityCallback() {
    set_cli_command_runner_for_testing([](const std::vector<std::string>&) { return 0; });
    config_.host_kind = "antigravity-cli";
    config_.provider = "antigravity_cli";
    config_.operation_id = kOperation;
    // The environment overrides are members, so they are already in force when this body runs and
    // the directory resolves under the temporary one.
    operation_dir_ = antigravity_cli_operation_directory(kOperation);
    EXPECT_TRUE(append_operation_fact(operation_dir_, "request_persisted",
                                      {{"operation", "send"},
                                       {"conversation_id", kConversation},
                                       // The handoff binds the claim to the resolved row's
                                       // session id, so that is the reply target, not a name.
                                       {"expected_reply_to", "tamrel_mailbox:default"},
                                       {"requested_name", "Agy Helper"}}));
  }
  // The stub is set through a free function and outlives the fixture unless it is cleared, so
  // later tests would inherit it.
  ~AntigravityCallback() override { set_cli_command_runner_for_testing(nullptr); }

  std::string send(const Json& arguments, const std::string& conversation = kConversation) {
    const Json request = {{"jsonrpc", "2.0"},
                          {"id", 4},
                          {"method", "tools/call"},
                          {"params",
                           {{"name", "tamrel_send_message"},
                            {"arguments", arguments},
                            {"_meta", {{"antigravity.google/conversation_id", conversation}}}}}};
    // The answer goes to stdout, so the buffer of std::cout is swapped for the length of the call.
    // With framing off, the captured text can be parsed whole as JSON.
    std::ostringstream out;
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    set_current_request_framed(false);
    handle_mcp_request(request.dump(), config_);
    // Restored before parsing, because parse and at throw on an unexpected answer and would leave
    // std::cout pointing at a destroyed buffer.
    std::cout.rdbuf(saved);
    return Json::parse(out.str()).at("result").at("content").at(0).at("text");
  }
  std::string fact(const std::string& name, const std::string& field) {
    return read_operation_fact_field(operation_dir_, name, field);
  }

  // The order matters: the overrides read this directory's path when they are built, and members
  // are destroyed in reverse, so the overrides go before the directory does.
  TempDir dir_;
  ScopedEnv state_{"LOCALAPPDATA", dir_.path().string()};
  ScopedEnv home_{"HOME", dir_.path().string()};
  McpHostConfig config_;
  std::filesystem::path operation_dir_;
};

TEST_F(AntigravityCallback, ValidationRefusalsAreRecorded) {
  struct Case {
    Json arguments;
    std::string conversation;
    std::string reason;
  };
  // Each row breaks one value and is otherwise valid, so the reason shows which check refused it.
  const Case cases[] = {
      {{{"to", "tamrel_mailbox:default"},
        {"body", "b"},
        {"sourceContext", "tamrel-operation:other"}},
       kConversation,
       "callback sourceContext did not match the inherited operation"},
      {{{"to", "someone"}, {"body", "b"}, {"sourceContext", "tamrel-operation:op-42"}},
       kConversation,
       "callback target did not match the persisted reply target"},
      {{{"to", "tamrel_mailbox:default"},
        {"body", "b"},
        {"sourceContext", "tamrel-operation:op-42"}},
       "9a4e28ba-2fa1-11d2-883f-0016d3cca427",
       "callback conversation did not match the operation conversation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.arguments, c.conversation),
              "Tamrel rejected the Antigravity CLI callback: " + c.reason);
  }
  // Three rejections have been recorded by now, and the fact read back is expected to hold the
  // first one's reason.
  EXPECT_EQ(fact("response_callback_rejected", "detail"), cases[0].reason);
  EXPECT_EQ(fact("response_callback_rejected", "receipt_boundary"),
            "agy_mcp_callback_rejected_by_tamrel");
  // An empty target fails as a plain argument error, so the answer does not carry the callback
  // rejection text.
  EXPECT_EQ(send({{"to", ""}, {"body", "b"}}), "error: the argument \"to\" is required.");
}

TEST_F(AntigravityCallback, OneReplyIsClaimedSentAndBound) {
  std::filesystem::create_directories(dir_ / "tmp");
  // The detached supervisor is started and left alone: it is not what this test is about.
  ScopedEnv tmpdir("TMPDIR", (dir_ / "tmp").string()), temp("TEMP", std::nullopt),
      exe("TAMREL_EXE", "/bin/true");
  const Json arguments = {{"to", "tamrel_mailbox:default"},
                          {"body", "the answer"},
                          {"sourceContext", "tamrel-operation:op-42"}};
  const std::string answer = send(arguments);
  // The token is made during the call, so it is read from the claim and compared below to show
  // that the handoff belongs to the same claim.
  const std::string token = fact("response_callback_received", "dispatch_token");
  EXPECT_EQ(token.size(), 32u);
  // "the answer" is 10 bytes long; the claim records that size.
  EXPECT_EQ(fact("response_callback_received", "body_bytes"), "10");
  EXPECT_EQ(fact("response_callback_received", "conversation_id"), kConversation);
  ASSERT_TRUE(answer.starts_with("Tamrel MCP-to-Tamrel handoff receipt\n\n")) << answer;
  // The id shown to the caller must be the one bound in the journal.
  EXPECT_EQ(fact("response_callback_dispatch_bound", "callback_message_id"),
            prefixed_line_value(answer, "Message ID:"));
  EXPECT_EQ(fact("response_delivery_handoff_started", "dispatch_token"), token);
  // The same arguments still pass validation, so the second call is stopped by the claim, not by
  // one of the refusals tested above.
  EXPECT_TRUE(
      send(arguments).starts_with("Tamrel rejected a duplicate Antigravity CLI callback: "));
}

TEST(PrefixedLineValue, FirstMatchingLine) {
  // Covers leading blanks, CRLF line ends and the first of two matching lines winning.
  EXPECT_EQ(prefixed_line_value("a\r\n  Message ID:  m1 \r\nMessage ID: m2", "Message ID:"), "m1");
  EXPECT_EQ(prefixed_line_value("none", "Message ID:"), "");
}

}  // namespace
}  // namespace tamrel
