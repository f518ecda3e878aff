// One addressable agent (a row of the agent registry), its text normalization and the
// alias and session-id helpers that work on one record. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

struct AgentRecord {
  std::string agent_id;
  std::string display_name;
  std::vector<std::string> aliases;
  std::string provider;
  std::string provider_session_id;
  std::string public_agent_id;
  std::string normalization_schema;
  std::string provider_surface;
  std::string delivery_binding;
  std::string response_identity_binding;
  bool delivery_binding_verified = false;
  std::string delivery_verification_source;
  std::string normalization_provenance;
  std::int32_t normalization_confidence = 0;
  std::string normalization_conflict_state;
  std::string node_id;
  bool enabled = true;
  bool sendable = false;
  std::string source;
  std::string first_seen_at;
  std::string last_seen_at;
  std::string last_verified_at;
  std::string last_error;

  bool operator==(const AgentRecord&) const = default;
};

// Repairs invalid UTF-8 in the stored texts and gives an unreadable display name a usable one.
void normalize_agent_text_fields(AgentRecord& record);
// Drops blank, invalid and key-duplicate aliases; kept aliases keep their text and order.
void normalize_agent_aliases(std::vector<std::string>& aliases);
bool is_usable_display_alias(std::string_view alias, std::string_view session_id);

// True also for a name whose display-name key is empty, so such names are never added.
bool aliases_contain_name(const std::vector<std::string>& names, std::string_view name);
void add_alias(AgentRecord& record, std::string_view name);
// Adds the session id and, for "...:session:<tail>", the tail.
void add_session_aliases(AgentRecord& record);
bool agent_matches_name(const AgentRecord& record, std::string_view name);

bool looks_like_session_id(std::string_view text);
// What follows the first known session marker, trimmed; empty when no marker occurs.
std::string session_id_tail(std::string_view text);

}  // namespace tamrel
