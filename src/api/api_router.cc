/*
 * Turns one parsed request into one response and keeps the per-address record of failed pairing
 * attempts. The routing is a chain of early returns: each check answers the request or lets it
 * fall to the next, so whatever stands above the bearer token check is reached without a token.
 * Scopes come from a separate table of methods and paths, which has to stay in step with the
 * handlers dispatched at the end of the chain. The failure record is reached through the request
 * context and does its own locking, with the current time passed in by the caller.
 */
#include "api/api_router.h"

#include "api/a2a_edge.h"
#include "api/access_tokens.h"
#include "api/api_clients.h"
#include "api/api_connection.h"
#include "api/api_handlers.h"
#include "api/api_http.h"
#include "api/proxy_policy.h"
#include "api/relay_routes.h"
#include "api/request_gate.h"
#include "foundation/api_credentials.h"
#include "foundation/evidence_log.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/loaded_agents.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace {

void log_event(std::string_view type, const EvidenceFields& fields) {
  EvidenceLog(events_log_path()).append_evidence_event(type, fields);
}

// Tells only whether a code was offered, in the header or the body, not whether it is right. A
// blank one counts as absent, so such a registration goes on to the bearer token check.
bool presents_pairing_code(const HttpRequest& request) {
  return !is_blank(request_header_value(request.headers, "x-tamrel-pairing-code")) ||
         !is_blank(json_string_field(request.body, "pairing_code"));
}

}  // namespace

// Works from the front and stops at the first failure still inside the window, so it relies on
// times being appended oldest first. A failure exactly 60 seconds old is dropped. The caller must
// hold mutex_.
void PairingAttemptLimiter::prune(std::deque<Clock::time_point>& failures, Clock::time_point now) {
  while (!failures.empty() && now - failures.front() >= kPairingFailureWindow) failures.pop_front();
}

// Answers true from the tenth failure in the window onward. Asking records nothing, so refused
// attempts do not extend the lock: it lifts once enough old failures have aged out.
bool PairingAttemptLimiter::limited(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = failures_.find(address);
  if (found == failures_.end()) return false;
  prune(found->second, now);
  if (found->second.empty()) {
    failures_.erase(found);
    return false;
  }
  return found->second.size() >= kPairingFailureLimit;
}

void PairingAttemptLimiter::record_failure(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Addresses whose failures have all aged out are forgotten, so many callers cannot grow the
  // table without bound.
  if (failures_.size() >= kPairingLimiterSweepSize) {
    // Walks the whole table under the lock, which is why it waits for 4096 addresses. An address
    // with even one recent failure stays.
    for (auto it = failures_.begin(); it != failures_.end();) {
      prune(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
  }
  // Taken after the sweep, which may have erased this address's entry and would leave an earlier
  // reference dangling.
  std::deque<Clock::time_point>& failures = failures_[address];
  prune(failures, now);
  failures.push_back(now);
}

// Method and path are compared exactly, case included. No value means that no scope is demanded,
// not that the request is refused: a route added behind authentication without a row here is open
// to every authenticated client.
std::optional<std::string> required_api_scope(const HttpRequest& request,
                                              const ApiOptions& options) {
  const std::string& method = request.method;
  const std::string& path = request.target;
  const bool relay = options.relay_mode;
  if (method == "GET" && path == "/v1/agents" && !relay) return "agents.read";
  if (method == "GET" && path == "/v1/nodes") return "nodes.read";
  if (method == "POST" && path == "/v1/nodes/register") return "nodes.write";
  if (method == "POST" && (path == "/v1/relay/messages" || path == "/v1/relay/a2a") && relay)
    return "relay.send";
  if (method == "POST" && path == "/v1/messages" && !relay) return "messages.send";
  return std::nullopt;
}

std::string health_document(const ApiOptions& options) {
  const bool relay = options.relay_mode;
  return flat_json_object({{"ok", "true"},
                           {"service", relay ? "tamrel-relay" : "tamrel-api"},
                           {"mode", relay ? "relay" : "local"},
                           {"auth_model", "pairing_code_enrollment_then_bearer_token"},
                           {"a2a", relay ? "false" : "true"},
                           {"pairing_code_required_for_enrollment", "true"},
                           {"bearer_token_required_for_api", "true"},
                           {"public_plaintext_bind_allowed", "false"}});
}

namespace {

HttpResponse route(HttpRequest& request, const ApiOptions& options,
                   const ApiRequestContext& context) {
  // The server fires this token when its drain is over, not when it begins, so requests already
  // taken are still answered during the drain.
  if (context.stop.stop_requested()) return api_error_response(503, "API service is stopping");
  if (std::optional<std::string> refusal = apply_forwarding_policy(request, options)) {
    log_event("api_tls_forwarding_rejected", {{"path", request.target},
                                              {"method", request.method},
                                              {"peer", request.remote_address},
                                              {"reason", *refusal}});
    return api_error_response(400, *refusal);
  }
  const std::string& method = request.method;
  const std::string& path = request.target;
  const bool relay = options.relay_mode;

  // The edge handler answers these paths entirely; the token and scope checks below do not run for
  // them.
  if (!relay && is_api_a2a_path(path, false))
    return handle_a2a_edge_request(request, options, context);

  if (method == "GET" && (path == "/v1/health" || path == "/health"))
    return api_json_response(200, health_document(options));

  // Exists in local mode only. On a relay the same path falls through to the token check and ends
  // as an unknown route.
  const bool accept = !relay && method == "POST" && path == "/v1/pairings/accept";
  const bool register_with_code =
      method == "POST" && path == "/v1/nodes/register" && presents_pairing_code(request);
  if (accept || register_with_code) {
    const auto now = PairingAttemptLimiter::Clock::now();
    // Behind a trusted proxy every caller shares the proxy's address.
    const std::string caller = client_address_for_limits(request);
    // Asked before the code is checked, so a locked address is refused even with the right code.
    if (context.pairing_limiter != nullptr && context.pairing_limiter->limited(caller, now)) {
      log_event("api_pairing_rejected", {{"path", path}, {"reason", "pairing_attempt_limit"}});
      return api_error_response(429, "too many failed pairing attempts");
    }
    const bool valid = request_has_valid_pairing_code(request, options);
    if (!valid && context.pairing_limiter != nullptr)
      context.pairing_limiter->record_failure(caller, now);
    // A wrong code ends an accept request with 401, but a registration falls through and may still
    // succeed on its bearer token. The failed attempt has been counted either way.
    if (accept || valid) {
      if (!valid) {
        log_event("api_pairing_rejected", {{"path", path}, {"reason", "invalid_pairing_code"}});
        return api_error_response(401, "valid pairing code required for enrollment");
      }
      // Checked after the code, so a refusal here does not count as a failed pairing attempt.
      if (std::optional<std::string> refusal =
              check_enrollment_client_certificate(request, options))
        return api_error_response(403, *refusal);
      std::string scopes = accept  ? "agents.read,messages.send"
                           : relay ? "nodes.read,relay.send"
                                   : "nodes.read";
      std::string source = relay ? "relay_pairing_enrollment" : "api_pairing_enrollment";
      return register_node(request, options, source, true, scopes);
    }
  }

  // Standard A2A clients reach the relay too: its A2A route has a gate of its own.
  if (relay && method == "POST" && path == "/v1/relay/a2a")
    return route_relay_a2a_request(request, options);
  // Answered before authentication. The bare path with a method other than POST does not match and
  // goes on to the token check.
  if (relay && path.starts_with("/v1/relay/a2a/"))
    return relay_a2a_unsupported_operation_response();

  ApiAuthResult auth;
  // On failure `auth` is still read: its authenticated flag separates a 429 from a 401.
  if (std::optional<std::string> failure = authenticate_api_request(request, options, auth)) {
    // The server could not keep its books: not the client's credentials, which a 401 would say.
    if (api_gate_fault(*failure)) return api_server_fault_response(request, *failure, false);
    log_event("api_auth_rejected", {{"path", path}, {"method", method}, {"reason", *failure}});
    // A good token over its limit is not a bad token: a 401 would make clients discard it.
    if (auth.authenticated && *failure == "rate limit exceeded") {
      // Chosen by the exact failure text; if the gate's wording changed alone, clients would get a
      // 401 here.
      return api_rate_limited_response(*failure);
    }
    HttpResponse response = api_error_response(401, *failure);
    // HTTP requires a 401 to name the scheme the client should use.
    response.headers["WWW-Authenticate"] = "Bearer";
    return response;
  }
  if (std::optional<std::string> scope = required_api_scope(request, options);
      scope && !scopes_allow(auth.client.scopes, *scope)) {
    log_event("api_scope_rejected", {{"path", path},
                                     {"method", method},
                                     {"client_id", auth.client.client_id},
                                     {"required_scope", *scope}});
    return api_error_response(403, "access token lacks required scope: " + *scope);
  }

  if (!relay && method == "GET" && path == "/v1/agents") {
    ensure_state_directories();
    const AgentRows agents = load_agents_shared(Registry(agents_registry_path()));
    // Rendering reads only this copy, so other requests need not wait behind it.
    const DispatchGateOpening rendering;
    return api_json_response(200, agents_list_json(agents));
  }
  if (method == "GET" && path == "/v1/nodes") {
    ensure_state_directories();
    return api_json_response(200, nodes_list_json(load_nodes(nodes_registry_path())));
  }
  // Reached without a valid pairing code: the token's nodes.write scope is what admits the update.
  if (method == "POST" && path == "/v1/nodes/register")
    return register_node(request, options, "api_authenticated_node_update", false, "");
  if (relay && method == "POST" && path == "/v1/relay/messages")
    return handle_relay_message(request, options, auth.client);
  if (!relay && method == "POST" && path == "/v1/messages")
    return handle_message_request(request, auth.client);
  // Comes after authentication, so a caller without a valid token sees 401 for an unknown path,
  // not 404.
  return api_error_response(404, "unknown API route");
}

}  // namespace

// Holds the request by value, so its target is still there to read after route has thrown. Only a
// client registry fault is answered here; other exceptions pass to the caller.
HttpResponse route_api_request(HttpRequest request, const ApiOptions& options,
                               const ApiRequestContext& context) {
  try {
    return route(request, options, context);
  } catch (const ApiClientsFault& fault) {
    // Every route that authenticates or enrols reads the client registry: one that cannot be
    // kept is the server's fault, answered as the gate's caches are.
    const bool a2a_route = options.relay_mode ? request.target.starts_with("/v1/relay/a2a")
                                              : is_api_a2a_path(request.target, false);
    return api_server_fault_response(request, fault.answer(), a2a_route, fault.path());
  }
}

}  // namespace tamrel
