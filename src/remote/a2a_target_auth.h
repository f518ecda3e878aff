// Which credentials an outbound A2A message carries to an external target, and whether it may be
// sent at all. Secrets never live in the registry: a row's alias names an environment variable
// of the sending process, read anew for every message, and credentials go only to HTTPS.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "foundation/http_client.h"
#include "registry/agent_record.h"

namespace tamrel {

// Only variables with this prefix may be named by a row: rows can be written by agents, and any
// other name could hand an unrelated secret of the delivering process to the row's URL.
inline constexpr std::string_view kA2aTargetEnvPrefix = "TAMREL_A2A_TARGET_";

struct A2aTargetAuth {
  std::map<std::string, std::string> headers;  // at most "Authorization"
  std::string evidence;
  std::string error;  // set: sending is refused, headers and evidence are empty
};

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;

  bool operator==(const UrlParts&) const = default;
};

A2aTargetAuth resolve_a2a_target_auth(const AgentRecord& row);
// Each check returns the refusal text, or nothing when the target passes.
std::optional<std::string> require_https_service_url(const AgentRecord& row);
std::optional<std::string> check_a2a_target_auth_requirement(const AgentRecord& row);
std::optional<std::string> check_a2a_env_reference(const AgentRecord& row, const std::string& key,
                                                   const std::string& label);
std::optional<std::string> check_oauth_token_endpoint(const AgentRecord& row);

// Basic authentication first; a refusal is retried once with the credentials in the form.
A2aTargetAuth acquire_oauth_client_credentials_token(const AgentRecord& row,
                                                     const std::string& scopes,
                                                     const std::string& token_url);
std::string oauth_client_credentials_form(const std::string& client_id,
                                          const std::string& client_secret,
                                          const std::string& scopes, bool include_credentials);
std::string form_url_encode(const std::string& text);
std::string basic_authorization_value(const std::string& client_id,
                                      const std::string& client_secret);
std::optional<std::string> parse_oauth_access_token(const std::string& body);

// Empty unless the alias names a permitted variable that is set.
std::string a2a_alias_env_value(const AgentRecord& row, const std::string& key);
// Exact name, trimmed value; empty for a blank name or an unset variable.
std::string env_value_trimmed(const std::string& name);
// Absolute "scheme://host[:port]..." without user information; the port defaults for http(s).
std::optional<UrlParts> parse_url_parts(const std::string& text);

// The request options of every outbound A2A request: direct, redirects never followed.
HttpRequestOptions outbound_a2a_request_options();

}  // namespace tamrel
