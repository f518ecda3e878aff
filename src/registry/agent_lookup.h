// Turning a typed name, id or session id into one registry row, and finding nodes.
// Every lookup sees the registry file as it is now (through the process's parsed view of it).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/agent_record.h"
#include "registry/node_registry.h"
#include "registry/registry_transaction.h"

namespace tamrel {

// Id beats session beats name, sendable beats not; an ambiguous name gives no answer.
std::optional<AgentRecord> find_agent(const Registry& registry, std::string_view query);
// As find_agent among the rows of one node (a blank node means every node), without the
// built-in mailbox fallback.
std::optional<AgentRecord> find_agent_on_node(const Registry& registry, std::string_view query,
                                              std::string_view node);
// The first disabled row the query names, which the lookups above pass over: by id, else by
// session, else by name.
std::optional<AgentRecord> find_disabled_agent(const Registry& registry, std::string_view query);
// Every enabled row with that name, newest first.
std::vector<AgentRecord> find_agents_by_name(const Registry& registry, std::string_view query);
// Announces the queries the next lookups will make, so that one pass over the file serves them
// and the mailbox check (see plan_registry_key_pass).
void plan_agent_lookups(const Registry& registry, std::initializer_list<std::string_view> queries);
std::optional<NodeRecord> find_node(const std::filesystem::path& nodes_path,
                                    std::string_view query);

bool agent_matches_id(const AgentRecord& row, std::string_view query);
bool agent_matches_session(const AgentRecord& row, std::string_view query);
bool agent_matches_display_name(const AgentRecord& row, std::string_view query);
bool agent_on_node(const AgentRecord& row, std::string_view node);
std::string agent_recency_key(const AgentRecord& row);
bool prefer_newer_agent_row(const AgentRecord& candidate, const AgentRecord& current);
bool same_provider_session(const AgentRecord& a, const AgentRecord& b);

}  // namespace tamrel
