#include "remote/a2a_card_outputs.h"

#include <optional>

#include "foundation/text.h"
#include "remote/a2a_message_send.h"
#include "remote/agent_card.h"
#include "remote/agent_card_fetch.h"

namespace tamrel {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  out += json_escape(text);
  out += '"';
  return out;
}

std::string string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += quoted(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string a2a_discover_json(const A2aExternalAgentCard& card) {
  std::string out = "{";
  auto member = [&out](const char* name, const std::string& json) {
    if (out.size() > 1) out += ",";
    out += '"';
    out += name;
    out += "\":";
    out += json;
  };
  member("name", quoted(card.name));
  member("version", quoted(card.version));
  member("serviceUrl", quoted(card.service_url));
  member("agentCardUrl", quoted(card.agent_card_url));
  member("cardSha256", quoted(card.card_sha256));
  member("protocolVersion", quoted(card.protocol_version));
  member("protocolBinding", quoted(card.protocol_binding));
  member("tenant", quoted(card.tenant));
  member("signatureCount", std::to_string(card.signature_count));
  member("signaturesWellFormed", card.signatures_well_formed ? "true" : "false");
  member("signaturesVerified", card.signatures_verified ? "true" : "false");
  member("signatureAlgorithms", string_array(card.signature_algorithms));
  member("signatureKeyIds", string_array(card.signature_key_ids));
  member("authScheme", quoted(card.auth_scheme));
  member("securityRequirementName", quoted(card.security_requirement_name));
  member("oauthTokenUrl", quoted(card.oauth_token_url));
  member("oauthAuthorizationUrl", quoted(card.oauth_authorization_url));
  member("oauthMetadataUrl", quoted(card.oauth_metadata_url));
  member("oidcDiscoveryUrl", quoted(card.oidc_discovery_url));
  member("oauthScopes", string_array(card.oauth_scopes));
  member("sendUrl",
         quoted(a2a_http_json_send_url(
             card.service_url,
             canonical_a2a_protocol_version(card.protocol_version) == "0.3" ? "0.3" : "1.0")));
  if (!trim_ascii(card.error).empty()) member("error", quoted(card.error));
  return out + "}";
}

A2aExternalImportResult import_a2a_agent_card_from_url(const Registry& registry,
                                                       const std::string& url,
                                                       const std::filesystem::path& log_path,
                                                       const std::string& display_name) {
  std::string error;
  std::optional<A2aExternalAgentCard> card = fetch_a2a_agent_card(url, error);
  if (card) return import_a2a_external_agent_card(registry, *card, log_path, display_name);
  A2aExternalImportResult result;
  result.error = error;
  return result;
}

std::string a2a_command_error_json(const std::string& code, const std::string& message,
                                   const std::string& fallback) {
  return "{\"error\":{\"code\":" + quoted(code) +
         ",\"message\":" + quoted(trim_ascii(message).empty() ? fallback : message) + "}}";
}

std::string a2a_import_answer_json(const A2aExternalImportResult& result) {
  const AgentRecord& row = result.agent;
  return std::string("{\"imported\":true,\"updated\":") + (result.updated ? "true" : "false") +
         ",\"agent\":{\"id\":" + quoted(row.agent_id) + ",\"name\":" + quoted(row.display_name) +
         ",\"provider\":" + quoted(row.provider) +
         ",\"serviceUrl\":" + quoted(row.provider_session_id) + ",\"node\":" + quoted(row.node_id) +
         "},\"agentCard\":" + a2a_discover_json(result.card) + "}";
}

}  // namespace tamrel
