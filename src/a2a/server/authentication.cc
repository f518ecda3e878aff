/*
 * Turns an HTTP request into a principal or a finished 503 or 401 answer, and lets handlers put
 * questions to that principal. Control enters at authenticate_a2a_request, which tries a preset
 * principal, then the authentication switch, then whether a token source exists, then the header,
 * and last hashes the token in resolve_a2a_principal. The scope, binding and visibility helpers
 * rely on the principal this leaves behind, so they belong after a call that returned true.
 * Nothing is cached between calls: the registry is read again whenever a token does not match the
 * local one.
 */
#include "a2a/server/authentication.h"

#include "foundation/digest.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "registry/text_view.h"

namespace tamrel {
namespace {

// The trailing space is part of the match, so "Bearer" alone or "Bearer\tlocal" does not count as
// a bearer credential. The comparison is case-sensitive.
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kAnonymousClient = "anonymous-a2a-client";

// A blank node means "local". Tokens and task visibility both go through here, so a principal with
// node "" matches a task stored with node "local".
std::string node_or_local(std::string_view node) {
  std::string value(trimmed_view(node));
  return value.empty() ? std::string("local") : value;
}

HttpResponse unauthorized(std::string_view local_code, std::string_view message,
                          std::string challenge) {
  HttpResponse response = a2a_http_error_response(401, local_code, message);
  response.headers["WWW-Authenticate"] = std::move(challenge);
  return response;
}

// Uses the preset principal as a template, even when use_preset_principal is off, and fills in
// what it leaves blank. The token must already be trimmed, because its digest is stored as it
// stands.
A2aPrincipal local_token_principal(const A2aServerOptions& options, std::string_view token) {
  A2aPrincipal principal = options.preset_principal;
  principal.authenticated = true;
  principal.token_sha256 = sha256_hex(token);
  // A template type of "registry" is replaced like a blank one, since a match on the local token
  // did not come from the registry. A type such as "external" is kept.
  if (is_blank(principal.principal_type) || principal.principal_type == "registry") {
    principal.principal_type = "inline";
  }
  if (is_blank(principal.client_id)) principal.client_id = "inline-token";
  principal.allowed_node = node_or_local(principal.allowed_node);
  // Defaults apply only to an empty list: a template with {"task.push"} keeps just that scope and
  // gains no read scope.
  if (principal.scopes.empty()) {
    principal.scopes = {"agent.read", "agent.send", "agent.create", "task.read"};
  }
  return principal;
}

}  // namespace

std::filesystem::path a2a_server_clients_file_path(const A2aServerOptions& options) {
  return options.clients_file.empty() ? a2a_clients_file_path() : options.clients_file;
}

// Tries the lower-cased name directly, then scans for names stored in another case or with blanks
// around them. If several such names match, the first in iteration order wins.
std::string http_header_value(const HttpRequest& request, std::string_view name) {
  const std::string key = to_lower_ascii(std::string(trimmed_view(name)));
  if (auto found = request.headers.find(key); found != request.headers.end()) {
    return std::string(trimmed_view(found->second));
  }
  for (const auto& [header, value] : request.headers) {
    if (to_lower_ascii(std::string(trimmed_view(header))) == key)
      return std::string(trimmed_view(value));
  }
  return std::string();
}

std::optional<A2aPrincipal> resolve_a2a_principal(const A2aServerOptions& options,
                                                  std::string_view token) {
  // Both tokens are trimmed before hashing, so a configured " local " accepts a presented "local".
  // A blank presented token is refused before any digest is made.
  const std::string presented(trimmed_view(token));
  if (presented.empty()) return std::nullopt;
  const std::string digest = sha256_hex(presented);
  const std::string local(trimmed_view(options.token));
  // Digests of equal length, compared without an early exit, so response times tell a caller
  // nothing about how much of the local token it guessed.
  if (!local.empty() && constant_time_equals(digest, sha256_hex(local))) {
    return local_token_principal(options, presented);
  }
  // Reached only when the local token did not match. Digests are compared as exact text and the
  // first matching row wins.
  for (A2aPrincipal& row : read_a2a_client_registry(a2a_server_clients_file_path(options))) {
    if (row.token_sha256 != digest) continue;
    row.authenticated = true;
    row.allowed_node = node_or_local(row.allowed_node);
    return row;
  }
  return std::nullopt;
}

bool authenticate_a2a_request(const HttpRequest& request, const A2aServerOptions& options,
                              HttpResponse& response, A2aPrincipal& principal) {
  // Both flags are needed to skip the request's own credentials; a preset principal that is not
  // authenticated falls through to the ordinary rules.
  if (options.use_preset_principal && options.preset_principal.authenticated) {
    principal = options.preset_principal;
    return true;
  }
  if (!options.require_auth) {
    // Clears only the flag, so a principal object reused from an earlier call does not still count
    // as authenticated.
    principal.authenticated = false;
    return true;
  }
  const bool has_local_token = !is_blank(options.token);
  // Throws filesystem_error ("exists") for anything but a missing file.
  const bool has_registry = std::filesystem::exists(a2a_server_clients_file_path(options));
  // Tested before the header, so with no token source even a request without credentials gets 503
  // rather than 401.
  if (!has_local_token && !has_registry) {
    response = a2a_http_error_response(
        503, "TAMREL_A2A_TOKEN_NOT_CONFIGURED",
        "A2A HTTP auth is required but no local bearer token or client registry is configured.");
    return false;
  }
  const std::string value = http_header_value(request, "authorization");
  // The value is already trimmed, so "Bearer    " arrives as "Bearer", misses the prefix and is
  // answered as if no token had been presented.
  if (!value.starts_with(kBearerPrefix)) {
    response = a2a_unauthorized_response(false);
    return false;
  }
  // For "Bearer   local" the substring is "  local"; resolve_a2a_principal trims the remaining
  // blanks.
  if (auto resolved = resolve_a2a_principal(options, value.substr(kBearerPrefix.size()))) {
    principal = std::move(*resolved);
    return true;
  }
  response = a2a_unauthorized_response(true);
  return false;
}

HttpResponse a2a_unauthorized_response(bool token_presented) {
  if (!token_presented) {
    return unauthorized("TAMREL_A2A_AUTH_REQUIRED",
                        "A2A request requires Authorization: Bearer <token>.", "Bearer");
  }
  return unauthorized("TAMREL_A2A_AUTH_INVALID", "A2A bearer token was not accepted.",
                      "Bearer error=\"invalid_token\"");
}

void bind_send_params_to_principal(A2aSendParams& params, const A2aServerOptions& options,
                                   const A2aPrincipal& principal) {
  // Overwrites whatever the request claimed, even with an empty allowed_sender, so a caller cannot
  // name another sender.
  if (principal.authenticated) {
    params.requester_client_id = principal.client_id;
    params.requester_agent = principal.allowed_sender;
    params.requester_node = principal.allowed_node;
    params.requester_bound = true;
    // A type of "external" gives "a2a_external_principal".
    params.requester_principal = is_blank(principal.principal_type)
                                     ? "a2a_bearer_principal"
                                     : "a2a_" + principal.principal_type + "_principal";
    return;
  }
  // Without a principal while authentication is required, the params stay untouched and are not
  // marked as bound here.
  if (options.require_auth) return;
  if (is_blank(params.requester_client_id)) params.requester_client_id = kAnonymousClient;
  if (is_blank(params.requester_agent)) params.requester_agent = kAnonymousClient;
  if (is_blank(params.requester_node)) params.requester_node = "local";
  params.requester_bound = true;
  params.requester_principal = "a2a_no_auth_anonymous";
}

// Names are compared without regard to case or outer blanks. The wildcards must match whole, so
// "task.admin" does not count as "admin".
bool principal_has_scope(const A2aPrincipal& principal, std::string_view scope) {
  if (!principal.authenticated) return false;
  const std::string wanted = to_lower_ascii(std::string(trimmed_view(scope)));
  for (const std::string& granted : principal.scopes) {
    const std::string key = to_lower_ascii(std::string(trimmed_view(granted)));
    if (key == wanted || key == "admin" || key == "*") return true;
  }
  return false;
}

bool principal_can_manage_push(const A2aPrincipal& principal) {
  return principal_has_scope(principal, "task.push") ||
         principal_has_scope(principal, "task.admin");
}

A2aTaskRequester task_json_requester(std::string_view task_json) {
  const std::string metadata = json_string_field(task_json, "metadata");
  return A2aTaskRequester{json_string_field(metadata, "tamrelRequesterClientId"),
                          json_string_field(metadata, "tamrelRequesterAgent"),
                          json_string_field(metadata, "tamrelRequesterNode")};
}

// An unauthenticated principal passes here, so this must follow an accepted
// authenticate_a2a_request and not a refused one.
bool principal_sees_every_task(const A2aPrincipal& principal) {
  return !principal.authenticated || principal_has_scope(principal, "task.admin");
}

// A stored client id decides alone; a matching sender and node do not help if it differs. The
// principal's side is trimmed and defaulted but the stored side is not, so a stored agent " Y"
// does not match "Y".
bool task_requester_is_principal(const A2aTaskRequester& requester, const A2aPrincipal& principal) {
  if (!is_blank(requester.client_id)) return requester.client_id == principal.client_id;
  return requester.agent == trimmed_view(principal.allowed_sender) &&
         requester.node == node_or_local(principal.allowed_node);
}

bool task_json_visible_to_principal(std::string_view task_json, const A2aPrincipal& principal) {
  return principal_sees_every_task(principal) ||
         task_requester_is_principal(task_json_requester(task_json), principal);
}

// Copies the visible tasks and keeps their input order.
std::vector<std::string> filter_tasks_visible_to_principal(const std::vector<std::string>& tasks,
                                                           const A2aPrincipal& principal) {
  std::vector<std::string> visible;
  for (const std::string& task : tasks) {
    if (task_json_visible_to_principal(task, principal)) visible.push_back(task);
  }
  return visible;
}

}  // namespace tamrel
