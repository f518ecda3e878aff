/*
 * Forwards messages and A2A sends from an authenticated client to a registered node, using the
 * credential stored for that node in place of the client's own. An A2A request passes
 * authentication, rate limit, replay and scope checks in route_relay_a2a_request, then
 * handle_relay_a2a settles the target node, the allowed method and an HTTPS endpoint before
 * anything is sent. Plain relay messages are rebuilt as a new document, whereas A2A bodies go out
 * unchanged. Transport errors become 502, and the node's reply is otherwise passed back with its
 * own status, except that a 401 on the A2A path is translated.
 */
#include "api/relay_routes.h"

#include <chrono>

#include "a2a/server/authentication.h"
#include "a2a/server/jsonrpc.h"
#include "a2a/server/protocol_text.h"
#include "api/api_clients.h"
#include "api/api_connection.h"
#include "api/api_http.h"
#include "api/proxy_policy.h"
#include "api/request_gate.h"
#include "foundation/evidence_log.h"
#include "foundation/http_client.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/agent_lookup.h"
#include "remote/transport_plan.h"

namespace tamrel {

namespace {

// Carries over status and body but none of the node's headers. A status of 0 is no HTTP status, so
// it becomes 502.
HttpResponse upstream_response(const HttpClientResult& result) {
  HttpResponse response;
  response.status = result.status_code == 0 ? 502 : result.status_code;
  response.content_type = "application/json";
  response.body = result.body;
  return response;
}

bool is_https_url(std::string_view url) {
  return to_lower_ascii(trim_ascii(std::string(url))).starts_with("https://");
}

// The node sees every relay client as the relay's one token, so anything but a send would let
// one client read or steer another's tasks.
bool is_relayed_method(const nlohmann::json& request) {
  // A value that is no object, or whose method is missing or not a string, is not a send and is
  // refused.
  if (!request.is_object()) return false;
  auto method = request.find("method");
  if (method == request.end() || !method->is_string()) return false;
  const std::string& name = method->get_ref<const std::string&>();
  // The two names of the same operation in A2A 1.0 and 0.3. The comparison is exact, including
  // case.
  return name == "SendMessage" || name == "message/send";
}

// Supplies the name for refusal texts, so it must cope with any JSON: {"method":7} gives "7", and
// a missing method or a non-object gives "(none)".
std::string method_name_of(const nlohmann::json& request) {
  if (request.is_object()) {
    auto method = request.find("method");
    if (method != request.end())
      return method->is_string() ? method->get<std::string>() : method->dump();
  }
  return "(none)";
}

// The first request object the relay will not forward, or none when all are sends.
std::optional<std::string> refused_relay_method(const nlohmann::json& body) {
  // For a batch, one bad element refuses the whole: [SendMessage, GetTask] returns "GetTask" and
  // nothing is forwarded.
  if (!body.is_array()) {
    if (is_relayed_method(body)) return std::nullopt;
    return method_name_of(body);
  }
  // An empty batch would pass the loop below without a single check, so it is refused here.
  if (body.empty()) return std::string("(none)");
  for (const nlohmann::json& element : body)
    if (!is_relayed_method(element)) return method_name_of(element);
  return std::nullopt;
}

// Refusals on the A2A route speak A2A: a single JSON-RPC request gets a JSON-RPC error with its
// own id, anything else the HTTP+JSON error form. The HTTP status stays the refusal's.
struct RelayA2aRefusal {
  // The HTTP status and the JSON-RPC code are set separately because several refusals share an RPC
  // code and differ only in status and local code. The view points to string literals, which
  // outlive the constants.
  int status;
  int rpc_code;
  std::string_view local_code;
};

// Keeps status, RPC code and local code together, so a call site picks one named refusal and adds
// only the message.
HttpResponse relay_a2a_refusal(const HttpRequest& request, const RelayA2aRefusal& refusal,
                               std::string_view message) {
  return a2a_route_refusal(request, refusal.status, refusal.rpc_code, refusal.local_code, message);
}

constexpr RelayA2aRefusal kRequestInvalid{400, -32602, "TAMREL_RELAY_REQUEST_INVALID"};
constexpr RelayA2aRefusal kNodeNotFound{404, -32602, "TAMREL_RELAY_NODE_NOT_FOUND"};
constexpr RelayA2aRefusal kMethodDenied{403, -32601, "TAMREL_RELAY_METHOD_DENIED"};
// This code lies in the range that JSON-RPC leaves to servers, since no predefined code stands for
// a missing scope.
constexpr RelayA2aRefusal kScopeDenied{403, -32099, "TAMREL_A2A_SCOPE_DENIED"};
constexpr RelayA2aRefusal kReplayRefused{409, -32600, "TAMREL_A2A_REQUEST_REFUSED"};
constexpr RelayA2aRefusal kRateLimited{429, -32603, "TAMREL_A2A_RATE_LIMITED"};
constexpr RelayA2aRefusal kUpstreamFailed{502, -32603, "TAMREL_RELAY_UPSTREAM_FAILED"};
// The node refused the relay's own token: not the client's credentials, which a 401 would say.
constexpr RelayA2aRefusal kNodeRefusedRelay{502, -32603, "TAMREL_RELAY_NODE_CREDENTIALS_REFUSED"};

// The version the forwarded request speaks: the caller's header, else the one its method name
// belongs to (0.3 clients send no header).
std::string forwarded_a2a_version(const HttpRequest& request, const nlohmann::json& body) {
  std::string version = trim_ascii(request_header_value(request.headers, "a2a-version"));
  if (!version.empty()) return version;
  // A batch is judged by its first element, as one header has to cover the whole request.
  // "message/send" gives 0.3 and "SendMessage" gives 1.0.
  const nlohmann::json& first = body.is_array() && !body.empty() ? body.front() : body;
  return method_name_of(first) == "message/send" ? "0.3" : "1.0";
}

}  // namespace

// Checks the request, then the registry entry, then the URL, and only then contacts the node.
// Failures found here are 400 or 404, so a 502 made by the relay means that the call itself
// failed.
HttpResponse handle_relay_message(const HttpRequest& request, const ApiOptions& options,
                                  const ApiClientRecord& client) {
  const std::string& body_text = request.body;
  std::string to_node = trim_ascii(json_string_field(body_text, "to_node"));
  std::string target = json_string_field(body_text, "to");
  // "target" is read only when "to" is empty.
  if (target.empty()) target = json_string_field(body_text, "target");
  target = trim_ascii(target);
  std::string body = json_string_field(body_text, "body");
  if (to_node.empty()) return api_error_response(400, "relay message missing to_node");
  // The body is tested for blankness but not trimmed, so its own leading and trailing spaces reach
  // the node.
  if (target.empty() || is_blank(body))
    return api_error_response(400, "relay message missing target or body");

  // Comes before the registry lookup, which reads from the state directories.
  ensure_state_directories();
  std::optional<NodeRecord> node = find_node(nodes_registry_path(), to_node);
  if (!node) return api_error_response(404, "relay target node not registered");
  std::string api_url = trim_ascii(node->api_url);
  if (api_url.empty()) return api_error_response(400, "relay target node has no api_url");
  std::string code = trim_ascii(node->pairing_code);
  if (code.empty()) return api_error_response(400, "relay target node has no pairing code");
  // The stored token or code must never travel in clear.
  if (!is_https_url(api_url))
    return api_error_response(400, "relay target node api_url must use HTTPS");

  // String values are escaped because the JSON is put together by hand; a quote in the body would
  // otherwise end the string early. "from" is the caller's claim, while "from_node" comes from the
  // client record, so a client cannot name another node there.
  std::string document = "{\"to\":\"" + json_escape(target) + "\",\"body\":\"" + json_escape(body) +
                         "\",\"from\":\"" + json_escape(json_string_field(body_text, "from")) +
                         "\",\"from_node\":\"" + json_escape(client.node_id) + "\",\"strict\":" +
                         (json_bool_field(body_text, "strict", false) ? "true" : "false") + "}";
  HttpClientResult result;
  {
    // Lives exactly as long as the outbound call, since the inner block ends right after it. The
    // result is declared outside so that it survives the block.
    const DispatchGateOpening waiting_on_the_node;
    result = http_post(strip_trailing_slashes(api_url) + "/v1/messages", document,
                       outbound_api_headers(code), "application/json",
                       outbound_request_options(options.tls));
  }
  // Only a transport error counts as failure here. An HTTP error status from the node is passed on
  // as its answer.
  if (!result.error.empty())
    return api_error_response(502, "relay upstream HTTP error: " + result.error);
  return upstream_response(result);
}

// Adds params.metadata.tamrelTargetNode when present and silently does nothing when a level is
// missing or has the wrong type. A missing target is reported by the caller, which also knows the
// header. A value that is not a string is taken as its JSON text, so 7 becomes "7".
void collect_rpc_target_node(std::set<std::string>& nodes, const nlohmann::json& value) {
  if (!value.is_object()) return;
  auto params = value.find("params");
  if (params == value.end() || !params->is_object()) return;
  auto metadata = params->find("metadata");
  if (metadata == params->end() || !metadata->is_object()) return;
  auto node = metadata->find("tamrelTargetNode");
  if (node == metadata->end()) return;
  std::string text = trim_ascii(node->is_string() ? node->get<std::string>() : node->dump());
  if (!text.empty()) nodes.insert(text);
}

// Returns either node_id or a refusal text, so callers must test node_id first.
RelayTargetNode relay_a2a_target_node(const HttpRequest& request) {
  RelayTargetNode result;
  std::string header = trim_ascii(request_header_value(request.headers, "x-tamrel-target-node"));
  std::optional<nlohmann::json> body = parse_untrusted_json(request.body);
  if (!body) {
    result.refusal = "relay A2A body is not valid JSON";
    return result;
  }
  // A set drops repeats, so its size answers the question: one means agreement, none means
  // missing, more means conflict.
  std::set<std::string> nodes;
  if (body->is_array()) {
    for (const nlohmann::json& element : *body) collect_rpc_target_node(nodes, element);
  } else {
    collect_rpc_target_node(nodes, *body);
  }
  // The header is one more vote and does not override the body. Header "n1" with metadata "n1"
  // gives one entry, while "n1" with "n2" is a conflict. Case counts, so "N1" and "n1" also
  // conflict.
  if (!header.empty()) nodes.insert(header);
  if (nodes.size() == 1) {
    result.node_id = *nodes.begin();
  } else if (nodes.empty()) {
    result.refusal =
        "relay A2A request is missing X-Tamrel-Target-Node or metadata.tamrelTargetNode";
  } else {
    result.refusal = "relay A2A request contains conflicting target node identities";
  }
  return result;
}

HttpResponse handle_relay_a2a(const HttpRequest& request, const ApiOptions& options) {
  RelayTargetNode target = relay_a2a_target_node(request);
  // A body that does not parse ends here as well, because the target lookup reports it as a
  // refusal.
  if (!target.node_id) return relay_a2a_refusal(request, kRequestInvalid, target.refusal);
  // relay_a2a_target_node has parsed the body already.
  const nlohmann::json body = parse_untrusted_json(request.body).value_or(nlohmann::json());
  // Checked before the registry is read, so a refused method gets the same answer whether or not
  // the node exists.
  if (std::optional<std::string> refused = refused_relay_method(body))
    return relay_a2a_refusal(request, kMethodDenied,
                             "the relay forwards SendMessage only; refused method: " + *refused);
  ensure_state_directories();
  std::optional<NodeRecord> node = find_node(nodes_registry_path(), *target.node_id);
  if (!node)
    return relay_a2a_refusal(request, kNodeNotFound,
                             "relay target node not registered or disabled");
  std::string api_url = trim_ascii(node->api_url);
  std::string code = trim_ascii(node->pairing_code);
  // Both values are needed: the URL to reach the node and the token to authenticate there.
  if (api_url.empty() || code.empty())
    return relay_a2a_refusal(request, kRequestInvalid,
                             "relay target node lacks A2A api_url or durable access token");
  // The second test lets an access token through even if its prefix begins with the pairing
  // prefix. What is left is a one-time enrollment code, which the node would not take as a bearer
  // token.
  if (code.starts_with(kPairingCodePrefix) && !code.starts_with(kAccessTokenPrefix))
    return relay_a2a_refusal(
        request, kRequestInvalid,
        "relay target node stores an enrollment code instead of a durable access token");
  std::string url = a2a_endpoint_url(api_url);
  // Tests the final endpoint URL, not the registry value it was built from, because this is the
  // address to which the bearer token is sent.
  if (!is_https_url(url))
    return relay_a2a_refusal(request, kRequestInvalid,
                             "relay target node A2A endpoint must use HTTPS");

  // "Accept: application/json" is the HTTP client's own first header; a second one would be a
  // duplicate that a strict peer refuses.
  HttpHeaders headers = {{"Authorization", "Bearer " + code},
                         {"A2A-Version", forwarded_a2a_version(request, body)},
                         {"X-Tamrel-Request-Id", random_hex_id()},
                         {"X-Tamrel-Timestamp", std::to_string(current_unix_seconds())}};
  HttpClientResult result;
  {
    const DispatchGateOpening waiting_on_the_node;
    // Sends the original text, not the parsed JSON written out again, so the client's request id,
    // number formats and key order arrive as they were.
    result = http_post(url, request.body, headers, "application/json",
                       outbound_request_options(options.tls));
  }
  // Written before the outcome is examined, so failed calls leave a record too. The token is not
  // among the logged fields.
  EvidenceLog(events_log_path())
      .append_evidence_event("relay_a2a_forward",
                             {{"target_node", *target.node_id},
                              {"target_url", url},
                              {"http_status", std::to_string(result.status_code)},
                              {"transport_error", result.error}});
  if (!result.error.empty())
    return relay_a2a_refusal(request, kUpstreamFailed,
                             "relay upstream A2A transport error: " + result.error);
  // Passing the 401 on would tell the client that its own token is bad, although only the relay's
  // token was refused. A separate event records which node needs to be enrolled again.
  if (result.status_code == 401) {
    EvidenceLog(events_log_path())
        .append_evidence_event("relay_a2a_node_refused_relay_credentials",
                               {{"target_node", *target.node_id}, {"target_url", url}});
    return relay_a2a_refusal(request, kNodeRefusedRelay,
                             "relay target node " + *target.node_id +
                                 " refused the relay's credentials; enroll the node with the "
                                 "relay again");
  }
  // Other statuses, such as 400 or 500, reach the client with the node's own body.
  return upstream_response(result);
}

// Uses the HTTP+JSON error form because a caller of these operations does not expect a JSON-RPC
// envelope.
HttpResponse relay_a2a_unsupported_operation_response() {
  return a2a_http_error_response(
      400, "UnsupportedOperationError",
      "The relay forwards A2A JSON-RPC SendMessage on /v1/relay/a2a only; HTTP+JSON operations "
      "are not supported.");
}

// The gates run in a fixed order, since the rate and replay checks need the identity that
// authentication provides. The scope is tested last, just before forwarding.
HttpResponse route_relay_a2a_request(const HttpRequest& request, const ApiOptions& options,
                                     std::int64_t now) {
  const ApiAuthResult auth = authenticate_access_token(request, options);
  if (!auth.authenticated) {
    // The precise reason goes to the event log. The response is told only whether a token was
    // presented at all.
    EvidenceLog(events_log_path())
        .append_evidence_event(
            "api_auth_rejected",
            {{"path", request.target}, {"method", request.method}, {"reason", auth.error}});
    return a2a_unauthorized_response(!auth.access_token.empty());
  }
  if (std::optional<std::string> refusal = check_rate_limit(auth, now)) {
    // The gate returns one text for two cases: a fault of the server itself, answered as such, and
    // a real refusal, answered with 429.
    if (api_gate_fault(*refusal)) return api_server_fault_response(request, *refusal, true);
    HttpResponse response = relay_a2a_refusal(request, kRateLimited, *refusal);
    // Counts the seconds to the next full minute: at now = 125 the remainder is 5 and the client
    // waits 55. On an exact minute the value is 60, so it is never 0.
    response.headers["Retry-After"] = std::to_string(60 - now % 60);
    return response;
  }
  // Standard A2A clients send no request id; one that is sent is still checked for replays.
  if (std::optional<std::string> refusal = check_replay(request, auth, now, /*id_optional=*/true)) {
    // As with the rate limit, a fault in the gate itself must not be reported to the client as a
    // replay.
    if (api_gate_fault(*refusal)) return api_server_fault_response(request, *refusal, true);
    return relay_a2a_refusal(request, kReplayRefused, *refusal);
  }
  // A valid token is not enough: without this scope the client gets 403, and no node is looked up
  // or contacted.
  if (!scopes_allow(auth.client.scopes, "relay.send"))
    return relay_a2a_refusal(request, kScopeDenied,
                             "access token lacks required scope: relay.send");
  return handle_relay_a2a(request, options);
}

}  // namespace tamrel
