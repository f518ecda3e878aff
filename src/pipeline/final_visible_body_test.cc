#include "pipeline/final_visible_body.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

SenderResolution sender(bool resolved, const std::string& agent, const std::string& address) {
  SenderResolution s;
  s.resolved = resolved;
  s.sender_agent = agent;
  s.sender_reply_address = address;
  s.sender_node = "local";
  return s;
}

TEST(FinalVisibleBody, AddressableSenderGetsHeaderAndExactReplyCall) {
  const FinalVisibleBody body =
      build_final_visible_body({"hello", sender(true, " Ada ", "  sess\"1\\  "), " op1 "});
  EXPECT_EQ(body.text,
            "Message from  Ada \n\nhello\n\n"
            "After answering this message, send your complete reply back to the originating "
            "Tamrel chat. You must call this MCP tool exactly once:\n"
            "mcp__tamrel.tamrel_send_message({\n"
            "  \"to\": \"sess\\\"1\\\\\",\n"
            "  \"body\": \"<full reply>\",\n"
            "  \"sourceContext\": \"tamrel-operation:op1\"\n"
            "})");
  EXPECT_TRUE(body.callback_expected);
  EXPECT_EQ(body.original_body_bytes, 5u);
  EXPECT_EQ(body.final_visible_body_bytes, body.text.size());
}

TEST(FinalVisibleBody, BlankOperationIdLeavesOutSourceContext) {
  const std::string text = build_reply_instructions(sender(true, "A", "s1"), "   ");
  EXPECT_NE(text.find("\"body\": \"<full reply>\"\n})"), std::string::npos);
  EXPECT_EQ(text.find("sourceContext"), std::string::npos);
}

TEST(FinalVisibleBody, SenderWithoutAddressGetsWarningAndNoCallback) {
  const FinalVisibleBody no_address = build_final_visible_body({"", sender(true, "A", "  "), "x"});
  const std::string address_warning =
      "TAMREL WARNING: Tamrel could not resolve an exact sender session address, so no send-back "
      "command is attached.";
  EXPECT_EQ(address_warning.size(), 110u);
  EXPECT_EQ(no_address.text, "Message from unresolved Tamrel sender:\n\n\n\n" + address_warning);
  EXPECT_FALSE(no_address.callback_expected);
  EXPECT_EQ(no_address.original_body_bytes, 0u);
  EXPECT_NE(no_address.body_policy,
            build_final_visible_body({"b", sender(true, "A", "s"), ""}).body_policy);

  const std::string name_warning = build_reply_instructions(sender(false, "A", "s1"), "op");
  EXPECT_EQ(name_warning.size(), 100u);
  EXPECT_EQ(name_warning.rfind("TAMREL WARNING: Tamrel could not resolve the sender agent name", 0),
            0u);
}

TEST(FinalVisibleBody, RelayedSenderFieldsAreTrimmedWithDefaults) {
  MessageSendRequest request;
  request.sender_resolved = false;
  request.sender_agent = "  Bob  ";
  const SenderResolution unresolved = check_final_visible_sender(request);
  EXPECT_FALSE(unresolved.resolved);
  EXPECT_EQ(unresolved.sender_agent, "Bob");
  EXPECT_EQ(unresolved.sender_node, "local");
  EXPECT_EQ(unresolved.sender_source, "final_visible_relay");
  EXPECT_EQ(unresolved.reason, "final-visible body did not include a resolved sender identity");
  EXPECT_TRUE(unresolved.sender_reply_address.empty());

  request.sender_resolved = true;
  request.relayed_sender_node = " n2 ";
  request.sender_source = " relay ";
  const SenderResolution resolved = check_final_visible_sender(request);
  EXPECT_EQ(resolved.sender_node, "n2");
  EXPECT_EQ(resolved.sender_source, "relay");
  EXPECT_EQ(resolved.reason, "sender identity was relayed with final-visible body");
}

}  // namespace
}  // namespace tamrel
