// Finding the registry agent an A2A client's selector names, Agent Cards as HTTP answers with
// validators and cache rules, and the agents and providers discovery documents. Reads no file:
// the caller hands in the registry rows and the factory list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/server/http_response.h"
#include "a2a/server/server_options.h"
#include "a2a/tasks/agent_cards.h"
#include "foundation/http/http_message.h"
#include "registry/agent_record.h"

namespace tamrel {

// Public cards carry an ETag and answer a matching "If-None-Match" (or "*") with 304; the
// extended card is never cached.
HttpResponse agent_card_http_response(const HttpRequest& request, const std::string& card_text,
                                      bool cacheable);
// Listable agents in ascending order of their A2A id; compact JSON.
std::string agents_discovery_document_json(const std::vector<AgentRecord>& rows,
                                           const A2aServerOptions& server);
std::string providers_discovery_document_json(const std::vector<A2aProviderFactory>& factories,
                                              const A2aServerOptions& server);

// Among sendable agents: an exact A2A id or agent id anywhere wins, else the first name match.
std::optional<AgentRecord> find_a2a_agent_by_selector(const std::vector<AgentRecord>& rows,
                                                      std::string_view selector);
// The same among listable agents.
std::optional<AgentRecord> find_exposed_a2a_agent(const std::vector<AgentRecord>& rows,
                                                  std::string_view selector);
bool agent_matches_a2a_id(const AgentRecord& record, std::string_view selector);
// Exposable agents matched by name or alias and, when `node` is not blank, by node key.
std::vector<AgentRecord> match_a2a_agents_by_selector(const std::vector<AgentRecord>& rows,
                                                      std::string_view selector,
                                                      std::string_view node);

}  // namespace tamrel
