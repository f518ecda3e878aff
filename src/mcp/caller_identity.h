// Which provider chat is calling one MCP tool: read from the call's "_meta", the server's host
// configuration, and for some hosts the provider's own state and the agent registry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/host_config.h"
#include "registry/agent_record.h"

namespace tamrel {

struct McpCallerIdentity {
  std::string sender_key;
  std::string sender_session_id;
  std::string sender_address;
  std::string turn_id;
  std::string sender_name;
  std::string sender_node = "local";
  std::string sender_provider;
  std::string host_kind;
  std::string host_label;
  std::string session_label;
  std::string identity_source = "missing";
  // Only the identity members of the call metadata: the rest (a host's credentials) is never
  // kept or logged.
  std::string raw_meta = "{}";
  std::string missing_reason;
  std::string expected_meta_key;
};

// Top-level members of the call metadata: strings unquoted, other values as compact JSON.
using McpMetaMap = std::map<std::string, std::string>;

// Never refuses: an unidentified chat leaves `sender_session_id` empty.
McpCallerIdentity resolve_mcp_caller_identity(const McpHostConfig& config, std::string_view params);

// The "_meta" of the params with the members it lacks taken from the "_meta" inside
// "arguments"; either one alone when the other is missing; else "{}".
std::string extract_mcp_call_meta(std::string_view params);
McpMetaMap mcp_meta_map(std::string_view meta);
// The members of the metadata object that caller identity reads, as a compact JSON object.
std::string identity_members_of_meta(std::string_view meta);
std::string meta_value(const McpMetaMap& meta, std::string_view name);

bool has_usable_sender_name(const McpCallerIdentity& identity);
// The first enabled registry row with that provider session id; never throws.
std::optional<AgentRecord> find_agent_by_provider_session_id(std::string_view session_id);

// Completes the record for Codex, VS Code and any host without a provider branch of its own.
void resolve_default_caller_identity(McpCallerIdentity& identity, const McpMetaMap& meta,
                                     std::string_view meta_text, const McpHostConfig& config);

}  // namespace tamrel
