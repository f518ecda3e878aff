// Finding the registry agent an A2A client's selector names, Agent Cards as HTTP answers with
// validators and cache rules, and the agents and providers discovery documents. Reads no file
// but through load_a2a_agent_directory: the caller hands in the registry rows and the factory
// list.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "a2a/server/http_response.h"
#include "a2a/server/server_options.h"
#include "a2a/tasks/agent_cards.h"
#include "foundation/http/http_message.h"
#include "foundation/shared_snapshot.h"
#include "registry/agent_record.h"
#include "registry/loaded_agents.h"
#include "registry/registry_transaction.h"

namespace tamrel {

// One registry snapshot with the keys a selector may name, made once for the snapshot: a
// request then finds its agent in a few steps instead of deriving every row's exposed id.
struct A2aAgentDirectory {
  AgentRows rows;
  // exposed_a2a_agent_id of each row, in the rows' order.
  std::vector<std::string> exposed_ids;
  // Row positions in ascending order: by exposed id and by trimmed agent id; by the
  // display-name key of the name and of each alias.
  std::unordered_map<std::string, std::vector<std::size_t>> by_id;
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
};

A2aAgentDirectory build_a2a_agent_directory(AgentRows rows);
// The directory of the registry's present rows: the same one for as long as the registry layer
// keeps the same loaded snapshot (load_agents_shared). Throws like load_agents.
SharedSnapshot<A2aAgentDirectory> load_a2a_agent_directory(const Registry& registry);

// Public cards carry an ETag and answer a matching "If-None-Match" (or "*") with 304; the
// extended card is never cached.
HttpResponse agent_card_http_response(const HttpRequest& request, const std::string& card_text,
                                      bool cacheable);
// Listable agents in ascending order of their A2A id; compact JSON.
std::string agents_document_json_from_directory(const A2aAgentDirectory& directory,
                                                const A2aServerOptions& server);
std::string providers_discovery_document_json(const std::vector<A2aProviderFactory>& factories,
                                              const A2aServerOptions& server);

// Among sendable agents: an exact A2A id or agent id anywhere wins, else the first name match in
// the rows' order. The answer is the row's position in the directory's snapshot.
std::optional<std::size_t> find_a2a_agent_in_directory(const A2aAgentDirectory& directory,
                                                       std::string_view selector);
// The same among listable agents.
std::optional<std::size_t> find_exposed_a2a_agent_in_directory(const A2aAgentDirectory& directory,
                                                               std::string_view selector);
// Exposable agents matched by name or alias and, when `node` is not blank, by node key.
std::vector<AgentRecord> match_a2a_agents_by_selector(const std::vector<AgentRecord>& rows,
                                                      std::string_view selector,
                                                      std::string_view node);

}  // namespace tamrel
