// Whether a discovered chat is the one a discovery was asked for: by display name, by the
// whole provider session id or by the provider's own id inside it.
#pragma once

#include <string>

namespace tamrel {

// True for an empty target, a display-name match, the whole session id or its raw id.
bool discovery_target_matches(const std::string& target, const std::string& display_name,
                              const std::string& provider_session_id);
bool display_name_matches_target(const std::string& target, const std::string& display_name);
// The provider's own id after the first known marker (":session:", "cursor:composer:" ...).
std::string raw_provider_session_id(const std::string& provider_session_id);

}  // namespace tamrel
