// The text a target agent sees: sender header, the body and the reply instructions.
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/message_send.h"
#include "providers/sender_record.h"

namespace tamrel {

struct FinalVisibleBodyInput {
  std::string body;
  SenderResolution sender;
  std::string operation_id;
};

struct FinalVisibleBody {
  std::string text;
  bool callback_expected = false;
  std::string body_policy;
  std::uint64_t original_body_bytes = 0;
  std::uint64_t final_visible_body_bytes = 0;
};

inline constexpr const char* kResolvedSenderBodyPolicy = "sender_header_with_reply_instructions";
// Resolved by name, with no reply address: named in the header, the reply command left out.
inline constexpr const char* kNamedSenderBodyPolicy = "sender_header_with_warning";
inline constexpr const char* kUnresolvedSenderBodyPolicy = "unresolved_sender_header_with_warning";

FinalVisibleBody build_final_visible_body(const FinalVisibleBodyInput& input);
std::string build_reply_instructions(const SenderResolution& sender,
                                     const std::string& operation_id);
// The sender identity that travels with an already final body.
SenderResolution check_final_visible_sender(const MessageSendRequest& request);

}  // namespace tamrel
