// How a remote node is reached: the ordered transports its settings allow, and the A2A
// endpoint and Agent Card URLs derived from its API address.
#pragma once

#include <string>
#include <vector>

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

}  // namespace tamrel
