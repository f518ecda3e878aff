// Text rules for Agent Card URLs shared by the card fetch, the card parser and outbound sends.
// Pure functions of text: no URL parsing, no dot-segment resolution, no network.
#pragma once

#include <string>

namespace tamrel {

// Trimmed; trailing "/" removed while the text is longer than 8 characters.
std::string normalize_base_url(const std::string& text);
// The normalized base with one well-known card suffix removed (byte-exact).
std::string agent_card_base_url(const std::string& text);
// True when the trimmed, lower-cased text starts with "http://" or "https://".
bool is_http_url(const std::string& text);
// The reference when it is an absolute http(s) URL, else base + "/" + reference.
std::string join_url(const std::string& base, const std::string& reference);
// The base's "/.well-known/agent-card.json", or "/.well-known/agent.json" when `legacy`.
std::string well_known_agent_card_url(const std::string& text, bool legacy);
// The base with "/a2a" joined, unless the base already contains "/a2a".
std::string legacy_a2a_service_url(const std::string& text);

}  // namespace tamrel
