/*
 * Compares whole texts as well as flags, so a change in a single blank or line break of the
 * visible body fails here. The small sender helper supplies the three fields that decide the
 * outcome, namely resolved, name and reply address, and the cases vary them one by one.
 */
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
  // The closing brace directly after the body line shows that no comma is left hanging.
  EXPECT_NE(text.find("\"body\": \"<full reply>\"\n})"), std::string::npos);
  EXPECT_EQ(text.find("sourceContext"), std::string::npos);
}

// The header agrees with the sender record the message is stored with: a sender resolved by its
// name alone (an explicit name that no registered agent has) is named, and only the reply command
// is left out; a sender that is not resolved is never named.
TEST(FinalVisibleBody, SenderWithoutAddressGetsWarningAndNoCallback) {
  const std::string address_warning =
      "TAMREL WARNING: Tamrel could not resolve an exact sender session address, so no send-back "
      "command is attached.";
  const std::string name_warning =
      "TAMREL WARNING: Tamrel could not resolve the sender agent name, so no send-back command is "
      "attached.";
  // The literals are split over source lines; the lengths catch a blank lost or doubled where the
  // pieces join.
  EXPECT_EQ(address_warning.size(), 110u);
  EXPECT_EQ(name_warning.size(), 100u);
  struct Case {
    SenderResolution sender;
    std::string text;
    std::string policy;
  };
  // The third row has a name and an address but is not resolved, so neither may appear in the
  // text. The second is resolved with a blank name: its header is the unresolved one, while its
  // warning is about the address.
  const Case cases[] = {
      {sender(true, "demo-console", "  "), "Message from demo-console\n\nhi\n\n" + address_warning,
       kNamedSenderBodyPolicy},
      {sender(true, "  ", ""), "Message from unresolved Tamrel sender:\n\nhi\n\n" + address_warning,
       kUnresolvedSenderBodyPolicy},
      {sender(false, "A", "s1"), "Message from unresolved Tamrel sender:\n\nhi\n\n" + name_warning,
       kUnresolvedSenderBodyPolicy},
  };
  for (const Case& c : cases) {
    const FinalVisibleBody body = build_final_visible_body({"hi", c.sender, "x"});
    EXPECT_EQ(body.text, c.text);
    EXPECT_FALSE(body.callback_expected) << c.text;
    EXPECT_EQ(body.body_policy, c.policy) << c.text;
  }
  // An empty body adds nothing between the separators, so the header's two line breaks and the two
  // before the warning meet as four.
  const FinalVisibleBody empty = build_final_visible_body({"", sender(true, "A", ""), "x"});
  EXPECT_EQ(empty.text, "Message from A\n\n\n\n" + address_warning);
  EXPECT_EQ(empty.original_body_bytes, 0u);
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
  // A relayed request yields no reply address, so this field stays empty.
  EXPECT_TRUE(unresolved.sender_reply_address.empty());

  // The same request is reused: the name stays, and the newly set node and source replace the
  // defaults after trimming.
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
