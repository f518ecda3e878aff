// Turning a message's explicit sender text into the identity it carries: shown name, reply
// address (the sender's session id) and node, with a code that says how it was found.
#pragma once

#include <string>
#include <string_view>

#include "providers/sender_record.h"
#include "registry/agent_record.h"
#include "registry/registry_transaction.h"

namespace tamrel {

// Throws only when the registry cannot be read.
SenderResolution resolve_explicit_sender(const Registry& registry, std::string_view sender,
                                         std::string_view node);
// The row's display name is only its session id or that id's tail.
bool display_name_is_session_fallback(const AgentRecord& row);
std::string default_api_address();

}  // namespace tamrel
