// Which registry agents A2A clients may see and message, how a client's selector text matches
// a row, and the two short words that describe a row's provider to A2A clients.
#pragma once

#include <string>
#include <string_view>

#include "registry/agent_record.h"

namespace tamrel {

// A usable display name (1 to 200 bytes trimmed, no control byte, valid UTF-8) and non-blank
// provider, session id and node.
bool has_exposable_a2a_identity(const AgentRecord& record);
bool is_listable_a2a_agent(const AgentRecord& record);
// Listable, no targeted discovery repair pending and no last error.
bool is_exposable_a2a_agent(const AgentRecord& record);
bool is_sendable_a2a_agent(const AgentRecord& record);
// The selector's display-name key equals that of the display name or of one alias.
bool agent_matches_a2a_selector(const AgentRecord& record, std::string_view selector);
// The first brand word found in the provider text, else the text itself, else "unknown".
std::string provider_brand_word(std::string_view provider);
std::string provider_surface_or_unknown(std::string_view provider);

}  // namespace tamrel
