// The relay server's two forwarding routes: a plain message to a registered node's message
// route, and an A2A JSON-RPC request to its A2A endpoint, each with the credential stored for it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "a2a/server/http_response.h"
#include "api/access_tokens.h"
#include "api/api_options.h"
#include "foundation/api_credentials.h"
#include "foundation/http/http_message.h"

namespace tamrel {

// The forwarded document names the authenticated relay client's node as its sender node.
HttpResponse handle_relay_message(const HttpRequest& request, const ApiOptions& options,
                                  const ApiClientRecord& client);
HttpResponse handle_relay_a2a(const HttpRequest& request, const ApiOptions& options);
// The relay's A2A route from the token on: the request id is optional (standard clients send
// none) and refusals are A2A error bodies. `now` is Unix time.
HttpResponse route_relay_a2a_request(const HttpRequest& request, const ApiOptions& options,
                                     std::int64_t now = current_unix_seconds());

// What an HTTP+JSON path under "/v1/relay/a2a/" gets, before any credential is asked for: the
// relay forwards no such operation.
HttpResponse relay_a2a_unsupported_operation_response();

struct RelayTargetNode {
  std::optional<std::string> node_id;
  std::string refusal;
};
RelayTargetNode relay_a2a_target_node(const HttpRequest& request);
void collect_rpc_target_node(std::set<std::string>& nodes, const nlohmann::json& value);

}  // namespace tamrel
