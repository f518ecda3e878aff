// Reads an external agent's Agent Card over HTTP(S) from the two well-known locations of its
// base URL and hands the first good answer to the card parser.
#pragma once

#include <optional>
#include <string>

#include "foundation/http_client.h"
#include "remote/agent_card.h"

namespace tamrel {

// `url` is a base URL or a card URL. A card comes back whenever a 2xx body was read; the fetch
// succeeded only when `error` is still empty. `timeouts` exist for tests. The fetch ends when the
// request the process serves is cancelled.
std::optional<A2aExternalAgentCard> fetch_a2a_agent_card(const std::string& url, std::string& error,
                                                         const HttpTimeouts& timeouts = {});

}  // namespace tamrel
