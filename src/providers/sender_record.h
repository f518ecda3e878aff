// The identity a message's sender text resolved to, as the adapters receive it: shown name,
// reply address (the sender's session id) and node, with a code that says how it was found.
#pragma once

#include <string>

namespace tamrel {

struct SenderResolution {
  bool resolved = false;
  std::string sender_agent;
  std::string sender_reply_address;
  std::string sender_node;
  std::string sender_source;
  std::string reason;
};

}  // namespace tamrel
