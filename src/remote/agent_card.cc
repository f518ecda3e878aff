#include "remote/agent_card.h"

#include "foundation/arguments.h"
#include "foundation/digest.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "remote/agent_card_security.h"
#include "remote/agent_card_urls.h"

namespace tamrel {

bool is_supported_a2a_binding(const std::string& binding) {
  std::string value = to_lower_ascii(trim_ascii(binding));
  return value == "http+json" || value == "jsonrpc";
}

bool is_supported_a2a_protocol_version(const std::string& version) {
  std::string value = canonical_a2a_protocol_version(version);
  return value == "1.0" || value == "0.3";
}

namespace {

using nlohmann::json;

bool usable(const A2aExternalInterface& entry) {
  return !trim_ascii(entry.url).empty() && is_supported_a2a_binding(entry.protocol_binding) &&
         is_supported_a2a_protocol_version(entry.protocol_version);
}

// The member, or null when there is none.
const json& member_or_null(const json& document, std::string_view name) {
  static const json none;
  if (!document.is_object()) return none;
  const auto found = document.find(name);
  return found == document.end() ? none : *found;
}

// The elements of an array member; none for anything else.
const json& array_member(const json& document, std::string_view name) {
  static const json empty = json::array();
  const json& value = member_or_null(document, name);
  return value.is_array() ? value : empty;
}

// The member's compact JSON; empty when there is none.
std::string member_dump(const json& document, std::string_view name) {
  if (!document.is_object()) return {};
  const auto found = document.find(name);
  return found == document.end() ? std::string() : found->dump();
}

// True when some interface names both a "url" and a "protocolBinding".
bool declares_interface_binding(const json& interfaces) {
  for (const json& entry : interfaces) {
    if (!trim_ascii(json_member_text(entry, "url")).empty() &&
        !trim_ascii(json_member_text(entry, "protocolBinding")).empty())
      return true;
  }
  return false;
}

// The first usable interface: A2A 1.0 "supportedInterfaces", then the 0.3 main "url", then
// the 0.3 "additionalInterfaces".
std::optional<A2aExternalInterface> choose_a2a_interface(const json& card) {
  std::string card_version = json_member_text(card, "protocolVersion");
  for (const json& interface : array_member(card, "supportedInterfaces")) {
    A2aExternalInterface entry;
    entry.url = json_member_text(interface, "url");
    entry.protocol_binding = first_non_empty_trimmed(
        {json_member_text(interface, "protocolBinding"), json_member_text(interface, "transport")});
    entry.protocol_version = canonical_a2a_protocol_version(
        first_non_empty_trimmed({json_member_text(interface, "protocolVersion"), card_version}));
    entry.tenant = json_member_text(interface, "tenant");
    if (usable(entry)) return entry;
  }

  A2aExternalInterface main_entry;
  main_entry.url = json_member_text(card, "url");
  main_entry.protocol_binding =
      first_non_empty_trimmed({json_member_text(card, "preferredTransport"), "JSONRPC"});
  main_entry.protocol_version =
      canonical_a2a_protocol_version(first_non_empty_trimmed({card_version, "0.3"}));
  if (usable(main_entry)) return main_entry;

  for (const json& interface : array_member(card, "additionalInterfaces")) {
    A2aExternalInterface entry;
    entry.url = json_member_text(interface, "url");
    entry.protocol_binding = json_member_text(interface, "transport");
    entry.protocol_version = main_entry.protocol_version;
    if (usable(entry)) return entry;
  }
  return std::nullopt;
}

}  // namespace

A2aExternalAgentCard parse_a2a_agent_card(const std::string& body, const std::string& url,
                                          const std::string& card_url) {
  A2aExternalAgentCard card;
  card.raw_card_json = trim_ascii(body);
  card.base_url = agent_card_base_url(url);
  card.agent_card_url = trim_ascii(card_url);
  if (card.agent_card_url.empty() && !card.base_url.empty())
    card.agent_card_url = well_known_agent_card_url(card.base_url, false);

  const std::string& raw = card.raw_card_json;
  if (raw.empty() || raw.front() != '{' || raw.back() != '}') {
    card.error = "Agent Card response was not a JSON object.";
    return card;
  }
  card.card_sha256 = sha256_hex(raw);
  const json document = parse_untrusted_json_or_null(raw);
  card.name = first_non_empty_trimmed(
      {json_member_text(document, "name"), json_member_text(document, "displayName"),
       find_json_string_member_deep(member_or_null(document, "provider"), "organization")});
  card.description = json_member_text(document, "description");
  card.version = first_non_empty_trimmed(
      {json_member_text(document, "version"), json_member_text(document, "agentVersion")});

  if (std::optional<A2aExternalInterface> chosen = choose_a2a_interface(document)) {
    card.protocol_version = chosen->protocol_version;
    card.protocol_binding = chosen->protocol_binding;
    card.service_url = chosen->url;
    card.tenant = chosen->tenant;
  } else if (declares_interface_binding(array_member(document, "supportedInterfaces"))) {
    card.error =
        "Agent Card did not declare a supported HTTP+JSON or JSONRPC interface for A2A 1.0 or "
        "0.3.";
    return card;
  } else {
    card.protocol_version =
        first_non_empty_trimmed({json_member_text(document, "protocolVersion"), "0.3"});
    card.protocol_binding = "HTTP+JSON";
    card.service_url = legacy_a2a_service_url(card.base_url);
  }
  if (!is_http_url(card.service_url) && !card.base_url.empty())
    card.service_url = join_url(card.base_url, card.service_url);

  card.skills_json = member_dump(document, "skills");
  card.security_schemes_json = first_non_empty_trimmed(
      {member_dump(document, "securitySchemes"), member_dump(document, "authentication")});
  card.security_requirements_json = first_non_empty_trimmed(
      {member_dump(document, "securityRequirements"), member_dump(document, "security")});

  A2aExternalSecuritySelection selection =
      select_a2a_security_requirement(card.security_schemes_json, card.security_requirements_json);
  if (!selection.error.empty()) {
    card.error = selection.error;
    return card;
  }
  if (!selection.anonymous && !selection.scheme_name.empty()) {
    card.security_requirement_name = selection.scheme_name;
    card.auth_scheme = a2a_security_scheme_kind(selection.scheme_json);
    card.oauth_token_url = find_json_string_member_deep_in_text(selection.scheme_json, "tokenUrl");
    card.oauth_authorization_url =
        find_json_string_member_deep_in_text(selection.scheme_json, "authorizationUrl");
    card.oauth_metadata_url =
        find_json_string_member_deep_in_text(selection.scheme_json, "oauth2MetadataUrl");
    card.oidc_discovery_url =
        find_json_string_member_deep_in_text(selection.scheme_json, "openIdConnectUrl");
    card.oauth_scopes = selection.scopes;
  }

  evaluate_agent_card_signatures(card);

  if (!card.signatures_well_formed) {
    card.error = "Agent Card declared malformed JWS signatures.";
  } else if (trim_ascii(card.name).empty()) {
    card.error = "Agent Card did not include a usable agent name.";
  } else if (trim_ascii(card.service_url).empty() || !is_http_url(card.service_url)) {
    card.error = "Agent Card did not include a usable HTTP service URL.";
  }
  return card;
}

}  // namespace tamrel
