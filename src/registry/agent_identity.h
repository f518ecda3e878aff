// Canonical provider keys and the derived identity fields of an agent row (schema, surface,
// bindings, public id, provenance, confidence). Every reader and writer of agent rows fills
// them with normalize_agent_record, so one row gives the same identity in every process.
#pragma once

#include <string>
#include <string_view>

#include "registry/agent_record.h"

namespace tamrel {

inline constexpr std::string_view kNormalizedAgentSchema = "tamrel.normalized-agent.v1";
inline constexpr std::string_view kLegacyVerificationSource = "legacy_registry_sendable_state";

// Maps only a few dashed or short aliases; everything else comes back trimmed and lower-cased.
std::string canonical_provider_name(std::string_view provider);
std::string provider_surface(std::string_view provider);
bool is_known_provider_edge(std::string_view provider);
std::string provider_edge_id(std::string_view provider);
std::string provider_session_namespace(std::string_view provider);
// "tamrel-agent-" + 32 hex digits, or empty when provider, surface, node or session is empty.
std::string public_agent_id(const AgentRecord& record);
void normalize_agent_record(AgentRecord& record);
// The provider catalog's key for any written form; the argument is consumed.
std::string find_provider_descriptor(std::string provider);
bool has_codex_thread_prefix(std::string_view session_id);

}  // namespace tamrel
