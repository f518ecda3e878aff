#include "api/access_tokens.h"

#include <stdexcept>

#include "api/api_http.h"
#include "api/proxy_policy.h"
#include "api/secret_scope.h"
#include "foundation/digest.h"
#include "foundation/evidence_log.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"

namespace tamrel {

std::string format_access_token(std::string_view client_id, std::string_view secret) {
  return std::string(kAccessTokenPrefix) + std::string(client_id) + "." + std::string(secret);
}

std::string access_verifier(std::string_view token) {
  return hmac_sha256(kAccessVerifierKeyLabel, token);
}

IssuedApiClient issue_api_client(const NodeRecord& node, std::string_view source,
                                 std::string_view scope_text) {
  std::string client_id = "cli_" + random_hex_bytes(8);
  std::string token = format_access_token(client_id, random_hex_bytes(32));
  std::string scopes = canonical_scopes(scope_text);
  if (scopes.empty())
    throw std::invalid_argument("API access token issuance requires at least one scope");
  IssuedApiClient issued;
  ApiClientRecord& record = issued.record;
  record.client_id = client_id;
  record.token_hash = access_verifier(token);
  record.node_id = node.node_id;
  record.display_name = node.display_name;
  record.scopes = scopes;
  record.enabled = true;
  record.created_at = utc_timestamp();
  std::vector<ApiClientRecord> records = read_api_clients();
  records.push_back(record);
  write_api_clients(records);
  EvidenceLog(events_log_path())
      .append_evidence_event("api_client_token_issued", {{"client_id", client_id},
                                                         {"node_id", node.node_id},
                                                         {"source", std::string(source)},
                                                         {"token_stored", "hash_only"}});
  issued.access_token = std::move(token);
  return issued;
}

std::string verifier_protection_entropy(std::string_view client_id) {
  return std::string(kAccessVerifierPurposeLabel) + trim_ascii(std::string(client_id));
}

std::string protect_access_verifier(const ApiClientRecord& record,
                                    const std::filesystem::path& registry_file) {
  if (record.token_hash.empty()) return {};
  std::string error;
  std::string sealed = protect_secret_for_file(
      registry_file, record.token_hash, verifier_protection_entropy(record.client_id), error);
  if (sealed.empty()) throw std::runtime_error("could not protect API access verifier: " + error);
  return sealed;
}

std::string unprotect_access_verifier(std::string_view stored, std::string_view client_id) {
  bool was_protected = false;
  std::string error;
  std::string plain =
      unprotect_stored_secret(stored, verifier_protection_entropy(client_id), was_protected, error);
  if (was_protected && plain.empty())
    throw std::runtime_error("could not unprotect API access verifier: " + error);
  return plain;
}

bool request_has_valid_pairing_code(const HttpRequest& request, const ApiOptions& options) {
  std::string expected = trim_ascii(options.pairing_code);
  if (expected.empty()) return false;
  std::string presented =
      trim_ascii(request_header_value(request.headers, "x-tamrel-pairing-code"));
  if (presented.empty()) presented = trim_ascii(json_string_field(request.body, "pairing_code"));
  return constant_time_equals(presented, expected);
}

std::string extract_access_token(const HttpRequest& request) {
  std::string authorization = trim_ascii(request_header_value(request.headers, "authorization"));
  if (authorization.starts_with("Bearer ")) return trim_ascii(authorization.substr(7));
  std::string token = trim_ascii(request_header_value(request.headers, "x-tamrel-access-token"));
  if (token.empty()) token = trim_ascii(json_string_field(request.body, "access_token"));
  return token;
}

ApiAuthResult authenticate_access_token(const HttpRequest& request, const ApiOptions& options) {
  ApiAuthResult result;
  auto refuse = [&result](std::string error) {
    result.error = std::move(error);
    return result;
  };
  result.access_token = extract_access_token(request);
  const std::string& token = result.access_token;
  if (token.empty()) return refuse("bearer access token required");
  std::size_t dot = token.find('.');
  if (!token.starts_with(kAccessTokenPrefix) || dot == std::string::npos ||
      dot <= kAccessTokenPrefix.size())
    return refuse("access token format is invalid");
  std::string client_id = token.substr(kAccessTokenPrefix.size(), dot - kAccessTokenPrefix.size());

  std::vector<ApiClientRecord> records = read_api_clients();
  ApiClientRecord* client = nullptr;
  for (ApiClientRecord& record : records) {
    if (record.enabled && record.client_id == client_id) {
      client = &record;
      break;
    }
  }
  if (client == nullptr) return refuse("access token client not found");
  if (!constant_time_equals(access_verifier(token), client->token_hash))
    return refuse("access token rejected");
  if (std::optional<std::string> refusal = check_client_certificate_binding(
          request, options.tls, client->node_id,
          "TLS client certificate principal does not match access token principal"))
    return refuse(*refusal);

  client->last_seen_at = utc_timestamp();
  result.client = *client;
  result.authenticated = true;
  write_api_clients(records);
  return result;
}

}  // namespace tamrel
