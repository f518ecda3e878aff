#include "api/a2a_edge.h"

#include <nlohmann/json.hpp>

#include "a2a/server/authentication.h"
#include "a2a/server/router.h"
#include "a2a/server/server_options.h"
#include "api/access_tokens.h"
#include "api/api_clients.h"
#include "api/api_connection.h"
#include "api/api_http.h"
#include "api/proxy_policy.h"
#include "api/request_gate.h"
#include "foundation/evidence_log.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

void add_route_scopes(A2aRouteScopes& scopes, std::string_view a2a_scope,
                      std::string_view api_scope) {
  scopes.granted_a2a_scopes.emplace(a2a_scope);
  scopes.required_api_scopes.emplace(api_scope);
}

void add_jsonrpc_method_scopes(A2aRouteScopes& scopes, const std::string& method_name,
                               bool provider_path) {
  const std::string name = to_lower_ascii(trim_ascii(method_name));
  if (name == "sendmessage" || name == "message/send" || name == "sendstreamingmessage" ||
      name == "message/stream") {
    add_route_scopes(scopes, provider_path ? "agent.create" : "agent.send", "messages.send");
  } else if (name == "gettask" || name == "tasks/get" || name == "listtasks" ||
             name == "tasks/list" || name == "subscribetotask" || name == "tasks/subscribe" ||
             name == "tasks/resubscribe") {
    add_route_scopes(scopes, "task.read", "agents.read");
  } else if (name == "canceltask" || name == "tasks/cancel") {
    add_route_scopes(scopes, "task.cancel", "messages.send");
  } else if (name.find("pushnotification") != std::string::npos) {
    add_route_scopes(scopes, "task.push", "messages.send");
  } else if (name == "getextendedagentcard" || name == "agent/getauthenticatedextendedcard") {
    add_route_scopes(scopes, "agent.read", "agents.read");
  }
}

bool ends_with_any(std::string_view path, std::initializer_list<std::string_view> endings) {
  for (std::string_view ending : endings)
    if (path.ends_with(ending)) return true;
  return false;
}

std::string broker_failure_body(const std::string& code, const std::string& message) {
  nlohmann::json body;
  body["error"]["code"] = code;
  body["error"]["message"] = message;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

A2aRouteScopes classify_a2a_request(std::string_view method, std::string_view target,
                                    std::string_view body) {
  A2aRouteScopes scopes;
  const std::string verb = to_lower_ascii(trim_ascii(std::string(method)));
  std::string path = strip_a2a_prefix(std::string(target));
  // The 0.3 HTTP+JSON routes sit under "/v1" and need the scopes of their 1.0 counterparts;
  // "/v1/card" is the 0.3 name of the extended card.
  const bool v03_http_json = path.starts_with("/v1/");
  if (v03_http_json) path.erase(0, 3);
  const bool scoped = path.starts_with("/agents/") || path.starts_with("/providers/");
  if (verb == "get" && (path == "/.well-known/agent-card.json" ||
                        path == "/.well-known/agent.json" || path == "/agent-card")) {
    scopes.is_public = true;
  } else if (verb == "post" && !v03_http_json &&
             (path == "/" || path == "/rpc" || path == "/jsonrpc" ||
              (scoped && ends_with_any(path, {"/a2a", "/rpc", "/jsonrpc"})))) {
    const bool provider_path = path.starts_with("/providers/");
    std::optional<nlohmann::json> document = parse_untrusted_json(body);
    auto add = [&](const nlohmann::json& request) {
      if (!request.is_object()) return;
      auto found = request.find("method");
      std::string name =
          found != request.end() && found->is_string() ? found->get<std::string>() : "";
      add_jsonrpc_method_scopes(scopes, name, provider_path);
    };
    if (document && document->is_array()) {
      for (const nlohmann::json& element : *document) add(element);
    } else if (document) {
      add(*document);
    }
  } else if (path == "/agents" || path == "/providers" || path == "/extendedAgentCard" ||
             (v03_http_json && path == "/card") || (verb == "get" && scoped)) {
    add_route_scopes(scopes, "agent.read", "agents.read");
  } else if (path.starts_with("/tasks") &&
             path.find("pushNotificationConfigs") != std::string::npos) {
    add_route_scopes(scopes, "task.push", "messages.send");
  } else if (path.starts_with("/tasks") && path.ends_with(":cancel")) {
    add_route_scopes(scopes, "task.cancel", "messages.send");
  } else if (path.starts_with("/tasks")) {
    add_route_scopes(scopes, "task.read", "agents.read");
  } else if (path == "/message:send" || path == "/message:stream") {
    add_route_scopes(scopes, "agent.send", "messages.send");
  }
  return scopes;
}

std::string a2a_public_base_url(const HttpRequest& request, const ApiOptions& options,
                                std::string* error) {
  try {
    std::string origin = trim_ascii(options.canonical_external_origin);
    if (!origin.empty()) return normalize_external_origin(origin) + "/a2a";
    if (request.from_trusted_proxy) {
      std::string proto =
          to_lower_ascii(trim_ascii(request_header_value(request.headers, "x-forwarded-proto")));
      std::string host = trim_ascii(request_header_value(request.headers, "x-forwarded-host"));
      if (!proto.empty() && !host.empty())
        return normalize_external_origin(proto + "://" + host) + "/a2a";
    }
    const bool https =
        options.behind_tls_terminator || !options.tls.server_certificate_thumbprint.empty();
    return normalize_external_origin(std::string(https ? "https" : "http") + "://" + options.host +
                                     ":" + std::to_string(options.port)) +
           "/a2a";
  } catch (const std::invalid_argument& failure) {
    if (error != nullptr) *error = failure.what();
    return "";
  }
}

std::filesystem::path a2a_edge_state_dir() {
  return resolve_state_root() / "a2a";
}

HttpResponse handle_a2a_edge_request(const HttpRequest& request, const ApiOptions& options,
                                     const ApiRequestContext& context,
                                     const UserBrokerTimeouts& broker_timeouts) {
  if (context.stop.stop_requested()) return api_error_response(503, "API service is stopping");
  // The query goes on with the path: the A2A router reads the version and list parameters there.
  HttpRequest routed = request;
  routed.target = strip_a2a_prefix(request.target);
  if (!request.query.empty()) routed.target += "?" + request.query;
  const std::string base_url = a2a_public_base_url(request, options);

  A2aServerOptions a2a = construct_a2a_server_options();
  a2a.host = options.host;
  a2a.port = options.port;
  a2a.base_url = base_url;
  a2a.require_auth = true;
  // API callers may sit on other machines even on a loopback bind (behind a TLS terminator).
  a2a.allow_non_loopback = true;
  const std::filesystem::path a2a_dir = a2a_edge_state_dir();
  a2a.tasks_file = a2a_dir / "tasks.jsonl";
  a2a.push_configs_file = a2a_dir / "pushNotificationConfigs.jsonl";
  a2a.push_pending_file = a2a_dir / "push-pending.jsonl";
  a2a.push_delivery_file = a2a_dir / "push-delivery.jsonl";
  a2a.push_dead_letter_file = a2a_dir / "push-dead-letter.jsonl";

  const A2aRouteScopes scopes = classify_a2a_request(request.method, request.target, request.body);
  ApiAuthResult auth = authenticate_access_token(request, options);
  // Nothing past the token check needs the gate: the rate and replay caches have their own
  // lock, the A2A stores theirs (the task index has its own lock, the logs take whole lines).
  // Other requests go on while this one is checked, routed or waits on the broker.
  leave_dispatch_gate();
  // Only API access tokens pass here: the A2A router's own tokens (the local token and the
  // loopback server's client registry) would skip the rate limit and the replay check.
  if (!auth.authenticated && !scopes.is_public) {
    return a2a_unauthorized_response(!auth.access_token.empty());
  }
  if (auth.authenticated) {
    // Refused in A2A's own forms: that is what the clients of this route read.
    for (const std::string& scope : scopes.required_api_scopes) {
      if (!scopes_allow(auth.client.scopes, scope))
        return a2a_route_refusal(request, 403, -32099, "TAMREL_A2A_SCOPE_DENIED",
                                 "access token lacks required A2A-compatible scope: " + scope);
    }
    if (std::optional<std::string> refusal = check_rate_limit(auth)) {
      if (api_gate_fault(*refusal)) return api_server_fault_response(request, *refusal, true);
      HttpResponse limited =
          a2a_route_refusal(request, 429, -32603, "TAMREL_A2A_RATE_LIMITED", *refusal);
      limited.headers["Retry-After"] = api_rate_limited_response(*refusal).headers["Retry-After"];
      return limited;
    }
    if (std::optional<std::string> refusal =
            check_replay(request, auth, current_unix_seconds(), /*id_optional=*/true)) {
      if (api_gate_fault(*refusal)) return api_server_fault_response(request, *refusal, true);
      return a2a_route_refusal(request, 409, -32600, "TAMREL_A2A_REQUEST_REFUSED", *refusal);
    }
    a2a.token = auth.access_token;
    a2a.use_preset_principal = true;
    A2aPrincipal& principal = a2a.preset_principal;
    principal.authenticated = true;
    principal.client_id = auth.client.client_id;
    principal.principal_type = "api_node";
    principal.allowed_sender = auth.client.display_name;
    principal.allowed_node = auth.client.node_id;
    principal.scopes.assign(scopes.granted_a2a_scopes.begin(), scopes.granted_a2a_scopes.end());
    if (principal.scopes.empty()) principal.scopes = {"none"};
  }

  if (!options.user_broker || scopes.is_public) {
    HttpResponse response =
        handle_a2a_request(routed, agents_registry_path(), events_log_path(), a2a, context.stop);
    if (is_blank(response.content_type)) response.content_type = "application/json";
    return response;
  }
  UserBrokerForwardResult forwarded = forward_to_user_broker(
      request.method, routed.target, request.headers, request.body, a2a.preset_principal, base_url,
      context.stop_event, broker_timeouts, options.user_binding);
  if (forwarded.ok) return forwarded.response;
  EvidenceLog(events_log_path())
      .append_evidence_event("a2a_user_broker_forward_failed",
                             {{"path", request.target},
                              {"method", request.method},
                              {"error_code", forwarded.error_code},
                              {"error", forwarded.error_message}});
  HttpResponse failed;
  failed.status = 503;
  failed.content_type = "application/json";
  failed.body = broker_failure_body(forwarded.error_code, forwarded.error_message);
  return failed;
}

}  // namespace tamrel
