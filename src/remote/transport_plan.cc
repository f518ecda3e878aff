/*
 * Turns a node's registry row into an ordered list of transports to try, and rewrites a delivery
 * request into the form the A2A transports send. Planning only reads the row's strings and
 * contacts no node. The URL helpers build on one another: the Agent Card URL is cut from the
 * endpoint URL, which also becomes the rewritten target's session id.
 */
#include "remote/transport_plan.h"

#include "foundation/text.h"
#include "remote/a2a_message_send.h"

namespace tamrel {

namespace {

constexpr std::string_view kA2aSuffix = "/a2a";

// The target row as an imported A2A agent would have it; the endpoint is left to the caller.
DeliveryRequest with_a2a_target(const DeliveryRequest& request,
                                const std::string& remote_agent_name) {
  DeliveryRequest copy = request;
  copy.target.agent_id.clear();
  copy.target.display_name = trim_ascii(remote_agent_name);
  copy.target.provider = "a2a";
  // Assigning replaces the whole list, so aliases of the original row, such as an auth scheme, do
  // not carry over.
  copy.target.aliases = {"a2a:protocol-version=1.0", "a2a:protocol-binding=JSONRPC"};
  return copy;
}

bool needs_api_address(RemoteTransport transport) {
  // A transport not listed here is checked against host and ssh_user instead, so a new API-based
  // one must be added.
  return transport == RemoteTransport::a2a_https || transport == RemoteTransport::a2a_relay ||
         transport == RemoteTransport::legacy_api;
}

}  // namespace

RemoteTransportPlan plan_remote_transports(const NodeRecord& node) {
  using enum RemoteTransport;
  RemoteTransportPlan plan;
  plan.transport = to_lower_ascii(trim_ascii(node.transport));
  if (plan.transport.empty()) plan.transport = "auto";
  const bool has_api = !trim_ascii(node.api_url).empty();
  const bool has_ssh = !trim_ascii(node.host).empty() && !trim_ascii(node.ssh_user).empty();

  const std::string& setting = plan.transport;
  if (setting == "auto") {
    // HTTPS goes in before SSH, so a node with both addresses yields {a2a_https, a2a_ssh}; "auto"
    // never picks the relay or legacy transports.
    if (has_api) plan.transports.push_back(a2a_https);
    if (has_ssh) plan.transports.push_back(a2a_ssh);
    if (plan.transports.empty()) plan.error = "remote node has no usable A2A HTTPS or SSH address";
    return plan;
  }
  if (setting == "a2a" || setting == "a2a-https" || setting == "https") {
    plan.transports = {a2a_https};
  } else if (setting == "a2a-relay") {
    plan.transports = {a2a_relay};
  } else if (setting == "a2a-ssh") {
    plan.transports = {a2a_ssh};
  } else if (setting == "api") {
    plan.transports = {a2a_https, legacy_api};
  } else if (setting == "ssh") {
    plan.transports = {a2a_ssh, legacy_ssh};
  } else if (setting == "legacy-api") {
    plan.transports = {legacy_api};
  } else if (setting == "legacy-ssh") {
    plan.transports = {legacy_ssh};
  } else {
    plan.error = "unsupported remote transport: " + setting;
    return plan;
  }
  for (RemoteTransport transport : plan.transports) {
    // One missing address refuses the whole plan: "ssh" with host "h" and a blank user gives no
    // transports at all.
    if (needs_api_address(transport) ? !has_api : !has_ssh) {
      plan.error =
          "remote transport " + setting +
          (needs_api_address(transport) ? " requires api_url" : " requires host and ssh_user");
      // Clearing invalidates the loop's iterators, so the break must follow at once.
      plan.transports.clear();
      break;
    }
  }
  return plan;
}

std::string remote_transport_name(RemoteTransport transport) {
  switch (transport) {
    case RemoteTransport::a2a_https:
      return "a2a_https";
    case RemoteTransport::a2a_relay:
      return "a2a_relay";
    case RemoteTransport::a2a_ssh:
      return "a2a_ssh";
    case RemoteTransport::legacy_api:
      return "legacy_api";
    case RemoteTransport::legacy_ssh:
      return "legacy_ssh";
  }
  // Reached just for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

std::string a2a_endpoint_url(const std::string& base) {
  std::string url = trim_ascii(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return url;
  // Trailing slashes are already gone, so "x/a2a//" matches here and does not become "x/a2a/a2a".
  if (url.ends_with(kA2aSuffix)) return url;
  return url + std::string(kA2aSuffix);
}

std::string agent_card_url_for_endpoint(const std::string& base) {
  std::string endpoint = a2a_endpoint_url(base);
  if (endpoint.empty()) return endpoint;
  // A non-empty endpoint always ends in the suffix, so the subtraction cannot underflow.
  endpoint.resize(endpoint.size() - kA2aSuffix.size());
  return endpoint + "/.well-known/agent-card.json";
}

DeliveryRequest remote_a2a_delivery_request(const DeliveryRequest& request, const NodeRecord& node,
                                            const std::string& remote_agent_name) {
  DeliveryRequest copy = with_a2a_target(request, remote_agent_name);
  copy.target.provider_session_id = a2a_endpoint_url(node.api_url);
  return copy;
}

std::string remote_a2a_jsonrpc_body(const DeliveryRequest& request,
                                    const std::string& remote_agent_name) {
  return build_outbound_a2a_message_body(with_a2a_target(request, remote_agent_name), "JSONRPC",
                                         "1.0", "");
}

}  // namespace tamrel
