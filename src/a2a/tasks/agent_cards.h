// The Agent Cards of the three kinds of A2A agent the system presents (the gateway, one
// provider factory per provider that can create chats, one exposed agent per suitable
// registered chat), their A2A ids and the URLs of their cards and endpoints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/server/server_options.h"
#include "registry/agent_record.h"

namespace tamrel {

struct A2aAgentCardOptions {
  std::string endpoint_url = "http://127.0.0.1:37661/a2a";
  bool require_auth = true;
  bool include_non_sendable = false;
  bool include_private_metadata = false;
  std::string auth_scheme_name;  // blank means "localBearer"
  // Carried for the command line and the server settings; no builder reads them.
  std::string oauth_token_url;
  std::string oauth_authorization_url;
  std::string oauth_metadata_url;
  std::string oidc_url;
  std::vector<std::string> scopes;
};

// One provider that can create chats.
struct A2aProviderFactory {
  std::string id;
  std::string provider;
  std::string display_name;
  std::string brand;
  std::string surface;
  bool detected = false;
  bool create_supported = false;
  // The probe's evidence, "registered-provider-session" or "not-detected".
  std::string detection_evidence;
};

A2aAgentCardOptions construct_a2a_agent_card_options();
A2aAgentCardOptions agent_card_options_from_server_options(const A2aServerOptions& server,
                                                           bool include_non_sendable,
                                                           bool include_private_metadata);

// Cards are indented by two blanks and end with a line feed. Text that is not valid UTF-8 in a
// field that no rule guards makes the JSON writer throw.
std::string build_gateway_agent_card(const A2aAgentCardOptions& options);
// A card of the builders above with only the members of one protocol version ("0.3", else
// 1.0): strict clients of a version refuse the other's members. Text that is no card is kept.
std::string agent_card_for_protocol_version(std::string_view card_json,
                                            std::string_view protocol_version);
// Throws std::invalid_argument "provider factory does not support creation".
std::string build_provider_factory_agent_card(const A2aProviderFactory& factory,
                                              const A2aAgentCardOptions& options);
// Throws std::invalid_argument "agent is not eligible for A2A exposure".
std::string build_exposed_agent_card(const AgentRecord& record, const A2aAgentCardOptions& options);

// "tamrel.<provider slug>.<surface slug>.<12 hex digits of the public id's SHA-256>", computed
// on a normalized copy.
inline constexpr std::string_view kExposedAgentIdPrefix = "tamrel.";
std::string exposed_a2a_agent_id(const AgentRecord& record);
// "tamrel.provider." + the slug of the canonical provider key.
std::string provider_factory_id(std::string_view provider);
// Lower-cased letters, digits and "_-." kept; separators as one "-"; the rest dropped; trailing
// dashes removed; empty gives "unknown".
std::string a2a_slug(std::string_view text);

// One factory per catalog provider that supports create, in ascending order of id.
std::vector<A2aProviderFactory> list_provider_factories(const std::vector<AgentRecord>& rows);
// By id in any case, or by any written form of the provider.
std::optional<A2aProviderFactory> find_provider_factory(
    const std::vector<A2aProviderFactory>& factories, std::string_view selector);

std::string provider_display_name(std::string_view provider);
std::vector<std::string> exposed_agent_card_tags(const AgentRecord& record);
std::string agent_card_security_scheme_name(const A2aAgentCardOptions& options);
std::string local_bearer_security_scheme_json();
// Trimmed, blanks dropped, sorted, duplicates removed.
std::vector<std::string> normalize_agent_card_scopes(const std::vector<std::string>& scopes);
// Trailing "/" removed while more than one character is left.
std::string trim_base_url(std::string_view text);

std::string provider_factory_card_url(const A2aServerOptions& server, std::string_view id);
std::string provider_factory_endpoint_url(const A2aServerOptions& server, std::string_view id);
std::string exposed_agent_card_url(const A2aServerOptions& server, std::string_view id);
std::string exposed_agent_endpoint_url(const A2aServerOptions& server, std::string_view id);

}  // namespace tamrel
