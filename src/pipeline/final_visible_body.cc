/*
 * Builds the text a target agent reads, as a sender header, the body and the reply instructions,
 * and derives the sender record for bodies that arrive already final. build_final_visible_body
 * makes two decisions, whether the sender can be named and whether it can be answered, and the
 * policy and the callback flag follow from them.
 */
#include "pipeline/final_visible_body.h"

#include "foundation/text.h"

namespace tamrel {

// Checks the name before the address, so an unresolved sender gets the name warning even when it
// has an address.
std::string build_reply_instructions(const SenderResolution& sender,
                                     const std::string& operation_id) {
  if (!sender.resolved) {
    return "TAMREL WARNING: Tamrel could not resolve the sender agent name, so no send-back "
           "command is attached.";
  }
  const std::string address = trim_ascii(sender.sender_reply_address);
  if (address.empty()) {
    return "TAMREL WARNING: Tamrel could not resolve an exact sender session address, so no "
           "send-back command is attached.";
  }
  std::string text =
      "After answering this message, send your complete reply back to the originating Tamrel "
      "chat. You must call this MCP tool exactly once:\n"
      "mcp__tamrel.tamrel_send_message({\n"
      "  \"to\": \"" +
      json_escape(address) +
      "\",\n"
      "  \"body\": \"<full reply>\"";
  const std::string operation = trim_ascii(operation_id);
  // A blank operation id leaves out the whole field, its leading comma included.
  if (!operation.empty()) {
    text += ",\n  \"sourceContext\": \"tamrel-operation:" + json_escape(operation) + "\"";
  }
  text += "\n})";
  return text;
}

FinalVisibleBody build_final_visible_body(const FinalVisibleBodyInput& input) {
  FinalVisibleBody out;
  // Blankness is tested on the name, but the header uses it as given, with outer blanks kept.
  const bool named = input.sender.resolved && !is_blank(input.sender.sender_agent);
  const bool addressable = named && !trim_ascii(input.sender.sender_reply_address).empty();
  // A sender resolved by its name alone is named as the stored message names it; only the reply
  // command is missing, which the warning below says.
  const std::string header = named ? "Message from " + input.sender.sender_agent + "\n\n"
                                   : std::string("Message from unresolved Tamrel sender:\n\n");
  out.text =
      header + input.body + "\n\n" + build_reply_instructions(input.sender, input.operation_id);
  out.callback_expected = addressable;
  out.body_policy = addressable ? kResolvedSenderBodyPolicy
                    : named     ? kNamedSenderBodyPolicy
                                : kUnresolvedSenderBodyPolicy;
  // Both sizes count bytes, not characters.
  out.original_body_bytes = input.body.size();
  out.final_visible_body_bytes = out.text.size();
  return out;
}

SenderResolution check_final_visible_sender(const MessageSendRequest& request) {
  SenderResolution sender;
  sender.resolved = request.sender_resolved;
  sender.sender_agent = trim_ascii(request.sender_agent);
  sender.sender_node = trim_ascii(request.relayed_sender_node);
  // An empty node means that the sender is on this machine's own node.
  if (sender.sender_node.empty()) sender.sender_node = "local";
  sender.sender_source = trim_ascii(request.sender_source);
  if (sender.sender_source.empty()) sender.sender_source = "final_visible_relay";
  sender.reason = sender.resolved ? "sender identity was relayed with final-visible body"
                                  : "final-visible body did not include a resolved sender identity";
  return sender;
}

}  // namespace tamrel
