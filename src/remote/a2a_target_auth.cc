/*
 * Decides how an outbound A2A request authenticates to its target, and builds the header for it.
 * The settings are aliases on the agent's row, which name environment variables instead of holding
 * the secrets. The check functions return nothing when satisfied and a refusal text otherwise;
 * resolve_a2a_target_auth runs them before it builds a header. It then uses a configured bearer
 * token, a ready OAuth access token, or one fetched with client credentials. The result holds
 * either an error or an evidence text, with headers unless the scheme is none.
 */
#include "remote/a2a_target_auth.h"

#include "foundation/digest.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "remote/a2a_aliases.h"

namespace tamrel {
namespace {

// Plain ranges instead of isalpha, which depends on the locale and is undefined for negative char
// values.
bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_permitted_env_name(const std::string& name) {
  if (name.empty() || !(is_ascii_letter(name.front()) || name.front() == '_')) return false;
  for (char c : name) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  // The prefix keeps a row from naming just any variable of this process, whose value would then
  // be sent to the target.
  return name.starts_with(kA2aTargetEnvPrefix);
}

std::string auth_scheme(const AgentRecord& row) {
  return to_lower_ascii(trim_ascii(a2a_alias_value(row, "auth-scheme")));
}

A2aTargetAuth refused(std::string error) {
  A2aTargetAuth auth;
  auth.error = std::move(error);
  return auth;
}

// The token goes only into the header; the evidence text tells where it came from.
A2aTargetAuth bearer(const std::string& token, std::string evidence) {
  A2aTargetAuth auth;
  auth.headers["Authorization"] = "Bearer " + token;
  auth.evidence = std::move(evidence);
  return auth;
}

// A transport error, a status outside 200 to 299 and a body without a token all give the same
// empty result; the caller looks at the answer itself to tell them apart.
std::optional<std::string> token_from(const HttpClientResult& answer) {
  if (!answer.error.empty() || answer.status_code < 200 || answer.status_code > 299)
    return std::nullopt;
  return parse_oauth_access_token(answer.body);
}

}  // namespace

HttpRequestOptions outbound_a2a_request_options() {
  HttpRequestOptions options;
  options.direct_connection = true;
  // The checks cover only the configured URL, and a followed redirect could take the credentials
  // to another host.
  options.refuse_redirects = true;
  return options;
}

// An unset variable and a blank one both come back empty, so callers treat either as not
// configured.
std::string env_value_trimmed(const std::string& name) {
  const std::string trimmed = trim_ascii(name);
  if (trimmed.empty()) return {};
  return trim_ascii(platform::getenv_exact(trimmed).value_or(std::string()));
}

std::string a2a_alias_env_value(const AgentRecord& row, const std::string& key) {
  const std::string name = a2a_alias_value(row, key);
  // Tested again here, so that reading a variable does not depend on the caller having run the
  // check first.
  if (!is_permitted_env_name(name)) return {};
  return env_value_trimmed(name);
}

// Keeps scheme, host and port and drops path, query and fragment, so two results can be compared
// as origins. Scheme "HTTPS" with authority "Node" gives https, node and 443.
std::optional<UrlParts> parse_url_parts(const std::string& text) {
  const std::string trimmed = trim_ascii(text);
  if (trimmed.size() < 3) return std::nullopt;
  const std::size_t separator = trimmed.find("://");
  if (separator == std::string::npos || separator == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = to_lower_ascii(trimmed.substr(0, separator));
  const std::size_t start = separator + 3;
  const std::size_t end = trimmed.find_first_of("/?#", start);
  const std::string authority =
      trimmed.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // User information is refused, since text before an "@" can pass for the host while the request
  // goes elsewhere.
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;

  // A bracketed IPv6 host has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8443" gives host "[::1]" and port "8443".
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    parts.host = to_lower_ascii(authority.substr(0, close + 1));
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      parts.port = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    // Without a colon the position is npos, and substr then takes the whole authority.
    parts.host = to_lower_ascii(authority.substr(0, colon));
    if (colon != std::string::npos) parts.port = authority.substr(colon + 1);
  }
  if (parts.host.empty()) return std::nullopt;
  // Filling in the default makes an omitted port equal to a written 443 or 80 in the origin
  // comparison. Other schemes have no default here and must name their port.
  if (parts.port.empty()) {
    if (parts.scheme == "https") {
      parts.port = "443";
    } else if (parts.scheme == "http") {
      parts.port = "80";
    } else {
      return std::nullopt;
    }
  }
  for (char c : parts.port) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  return parts;
}

std::optional<std::string> require_https_service_url(const AgentRecord& row) {
  // The service URL of the target is held in provider_session_id.
  const std::optional<UrlParts> parts = parse_url_parts(row.provider_session_id);
  if (!parts || parts->scheme != "https")
    return "A2A credentials will not be sent to a non-HTTPS service URL.";
  return std::nullopt;
}

// Tells three failures apart: no alias, an alias whose name is not permitted, and a variable that
// is unset or blank. The texts give the alias or variable name, not the value.
std::optional<std::string> check_a2a_env_reference(const AgentRecord& row, const std::string& key,
                                                   const std::string& label) {
  const std::string name = a2a_alias_value(row, key);
  if (name.empty()) {
    return "A2A target requires a target-bound " + label + " environment reference in alias " +
           key + ".";
  }
  if (!is_permitted_env_name(name))
    return "A2A target alias " + key + " does not name a valid environment variable.";
  if (env_value_trimmed(name).empty())
    return "A2A target-bound environment variable " + name + " is not configured.";
  return std::nullopt;
}

std::optional<std::string> check_oauth_token_endpoint(const AgentRecord& row) {
  const std::optional<UrlParts> token = parse_url_parts(a2a_alias_value(row, "oauth-token-url"));
  if (!token || token->scheme != "https")
    return "A2A OAuth token endpoint must be an absolute HTTPS URL.";
  const std::optional<UrlParts> service = parse_url_parts(row.provider_session_id);
  if (!service) return "A2A target service URL is invalid.";
  // Paths may differ, but scheme, host and port must agree unless the row approves otherwise: port
  // 8443 on the service's own host is already cross-origin. The approval does not lift the HTTPS
  // rule above.
  if (*token == *service || a2a_alias_flag(row, "oauth-cross-origin-approved")) return std::nullopt;
  return "A2A OAuth token endpoint is cross-origin and requires target alias "
         "oauth-cross-origin-approved=true.";
}

// The order of tests decides which refusal the user sees. Targets without a scheme pass at once,
// even over plain HTTP, because no credential is sent to them.
std::optional<std::string> check_a2a_target_auth_requirement(const AgentRecord& row) {
  const std::string scheme = auth_scheme(row);
  if (scheme.empty() || scheme == "none") return std::nullopt;
  if (scheme == "http-bearer") {
    if (auto refusal = require_https_service_url(row)) return refusal;
    return check_a2a_env_reference(row, "bearer-token-env", "bearer token");
  }
  if (scheme == "oauth2" || scheme == "oidc") {
    if (auto refusal = require_https_service_url(row)) return refusal;
    // Once this alias is set its check is final: a blank variable is refused, with no fallback to
    // client credentials.
    if (!a2a_alias_value(row, "oauth-access-token-env").empty())
      return check_a2a_env_reference(row, "oauth-access-token-env", "OAuth access token");
    if (scheme == "oidc") {
      return "A2A OIDC targets require a target-bound oauth-access-token-env; OIDC token "
             "acquisition is not implemented.";
    }
    if (auto refusal = check_oauth_token_endpoint(row)) return refusal;
    if (auto refusal = check_a2a_env_reference(row, "oauth-client-id-env", "OAuth client id"))
      return refusal;
    return check_a2a_env_reference(row, "oauth-client-secret-env", "OAuth client secret");
  }
  return "A2A target security requirement is not supported for outbound delivery: " + scheme;
}

A2aTargetAuth resolve_a2a_target_auth(const AgentRecord& row) {
  const std::string scheme = auth_scheme(row);
  // The branches below rely on this: the scheme is one of the known ones and the variables it
  // needs were found.
  if (auto refusal = check_a2a_target_auth_requirement(row)) return refused(*refusal);
  if (scheme.empty() || scheme == "none") {
    A2aTargetAuth auth;
    auth.evidence = "auth=none";
    return auth;
  }
  if (scheme == "http-bearer") {
    return bearer(a2a_alias_env_value(row, "bearer-token-env"), "auth=target_bound_bearer");
  }
  // An empty value here means the alias is not set, since a set one with a blank variable was
  // refused above. OIDC without it was refused too, so only oauth2 goes on to the token request.
  if (std::string token = a2a_alias_env_value(row, "oauth-access-token-env"); !token.empty())
    return bearer(token, "auth=target_bound_oauth_access_token");
  return acquire_oauth_client_credentials_token(row, a2a_alias_value(row, "oauth-scopes"),
                                                a2a_alias_value(row, "oauth-token-url"));
}

// Expects a token_url that the caller has already checked, as resolve_a2a_target_auth does. Each
// call asks for a new token; nothing is cached here.
A2aTargetAuth acquire_oauth_client_credentials_token(const AgentRecord& row,
                                                     const std::string& scopes,
                                                     const std::string& token_url) {
  const std::string client_id = a2a_alias_env_value(row, "oauth-client-id-env");
  const std::string client_secret = a2a_alias_env_value(row, "oauth-client-secret-env");
  if (client_id.empty() || client_secret.empty())
    return refused("A2A target-bound OAuth client credentials are not configured.");

  const std::string content_type = "application/x-www-form-urlencoded";
  const HttpRequestOptions options = outbound_a2a_request_options();
  // The first try puts the credentials in the Basic header and leaves them out of the form.
  std::optional<std::string> token = token_from(
      http_post(token_url, oauth_client_credentials_form(client_id, client_secret, scopes, false),
                {{"Authorization", basic_authorization_value(client_id, client_secret)}},
                content_type, options));
  // Token endpoints differ in where they accept client credentials, so any failure leads to a
  // second request with them in the form and no header. Only the outcome of this second request is
  // reported.
  if (!token) {
    const HttpClientResult answer =
        http_post(token_url, oauth_client_credentials_form(client_id, client_secret, scopes, true),
                  {}, content_type, options);
    token = token_from(answer);
    if (!token) {
      if (!answer.error.empty())
        return refused("OAuth client-credentials token request failed: " + answer.error);
      // This also covers a success status whose body has no token, so the text can name status
      // 200.
      return refused("OAuth client-credentials token request failed with HTTP status " +
                     std::to_string(answer.status_code));
    }
  }
  std::string evidence = "auth=oauth2_client_credentials token_url=" + token_url;
  if (!trim_ascii(scopes).empty()) evidence += " scopes=" + scopes;
  return bearer(*token, std::move(evidence));
}

std::string oauth_client_credentials_form(const std::string& client_id,
                                          const std::string& client_secret,
                                          const std::string& scopes, bool include_credentials) {
  std::string form = "grant_type=client_credentials";
  // Blank scopes leave the parameter out instead of sending it empty.
  if (!trim_ascii(scopes).empty()) form += "&scope=" + form_url_encode(scopes);
  if (include_credentials) {
    // Encoding keeps an "&" or "=" inside a secret from starting a new form field.
    form += "&client_id=" + form_url_encode(client_id) +
            "&client_secret=" + form_url_encode(client_secret);
  }
  return form;
}

// Form encoding, where a space becomes "+" and not "%20": "a b&c" gives "a+b%26c".
std::string form_url_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // char may be signed, and a negative value shifted right would index before the start of kHex.
    // Byte 0xC3 gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string basic_authorization_value(const std::string& client_id,
                                      const std::string& client_secret) {
  return "Basic " + base64_encode(client_id + ":" + client_secret);
}

std::optional<std::string> parse_oauth_access_token(const std::string& body) {
  std::string token = trim_ascii(json_string_field(body, "access_token"));
  // A blank token counts as none, so no empty bearer header is built from it.
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace tamrel
