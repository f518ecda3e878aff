// How a remote node is reached: the ordered transports its settings allow, and the A2A
// endpoint and Agent Card URLs derived from its API address.
#pragma once

#include <string>
#include <vector>

#include "providers/delivery_records.h"
#include "registry/node_registry.h"

namespace tamrel {

enum class RemoteTransport {
  a2a_https = 0,
  a2a_relay = 1,
  a2a_ssh = 2,
  legacy_api = 3,
  legacy_ssh = 4,
};

struct RemoteTransportPlan {
  std::string transport;  // the setting, trimmed and lower-cased; "auto" when blank
  std::vector<RemoteTransport> transports;
  std::string error;  // empty exactly when `transports` is not
};

// Never throws; every problem is reported in `error`.
RemoteTransportPlan plan_remote_transports(const NodeRecord& node);
std::string remote_transport_name(RemoteTransport transport);
// The base trimmed, without trailing slashes, ending in "/a2a"; empty for a blank base.
std::string a2a_endpoint_url(const std::string& base);
// The base's A2A endpoint with "/a2a" replaced by "/.well-known/agent-card.json".
std::string agent_card_url_for_endpoint(const std::string& base);

// What one transport attempt reports beside its result.
struct TransportAttemptFlags {
  // The message certainly did not reach the node, so the next transport may be tried.
  bool transport_unavailable = false;
  // The node refused the token for A2A (401), so the message was not taken.
  bool migration_fallback_safe = false;
};

// The request with its target rewritten as an imported A2A agent at the node's endpoint.
DeliveryRequest remote_a2a_delivery_request(const DeliveryRequest& request, const NodeRecord& node,
                                            const std::string& remote_agent_name);
// The JSON-RPC SendMessage body of that form; the target keeps the row's provider session id.
std::string remote_a2a_jsonrpc_body(const DeliveryRequest& request,
                                    const std::string& remote_agent_name);

}  // namespace tamrel
