#include "remote/transport_plan.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

using enum RemoteTransport;

NodeRecord node(std::string transport, std::string api_url, std::string host, std::string user) {
  NodeRecord record;
  record.node_id = "n1";
  record.transport = std::move(transport);
  record.api_url = std::move(api_url);
  record.host = std::move(host);
  record.ssh_user = std::move(user);
  return record;
}

TEST(RemoteTransportPlan, SettingsAndAddressesGiveTheirAttemptsOrAnError) {
  const std::string api = "https://node.example";
  struct Case {
    NodeRecord node;
    std::string setting;
    std::vector<RemoteTransport> transports;
    std::string error;
  };
  const std::vector<Case> cases = {
      {node("", api, "", ""), "auto", {a2a_https}, ""},
      {node(" ", "", "h", "u"), "auto", {a2a_ssh}, ""},
      {node("AUTO", api, "h", "u"), "auto", {a2a_https, a2a_ssh}, ""},
      {node("", "  ", "h", " "), "auto", {}, "remote node has no usable A2A HTTPS or SSH address"},
      {node(" HTTPS\t", api, "", ""), "https", {a2a_https}, ""},
      {node("a2a", api, "", ""), "a2a", {a2a_https}, ""},
      {node("a2a-https", api, "", ""), "a2a-https", {a2a_https}, ""},
      {node("a2a-relay", api, "", ""), "a2a-relay", {a2a_relay}, ""},
      {node("a2a-relay", "", "h", "u"),
       "a2a-relay",
       {},
       "remote transport a2a-relay requires api_url"},
      {node("a2a-ssh", "", "h", "u"), "a2a-ssh", {a2a_ssh}, ""},
      {node("api", api, "", ""), "api", {a2a_https, legacy_api}, ""},
      {node("api", "", "h", "u"), "api", {}, "remote transport api requires api_url"},
      {node("ssh", "", "h", "u"), "ssh", {a2a_ssh, legacy_ssh}, ""},
      {node("ssh", api, "h", "  "), "ssh", {}, "remote transport ssh requires host and ssh_user"},
      {node("legacy-api", api, "", ""), "legacy-api", {legacy_api}, ""},
      {node("Legacy-SSH", "", "h", "u"), "legacy-ssh", {legacy_ssh}, ""},
      {node("Carrier-Pigeon", api, "h", "u"),
       "carrier-pigeon",
       {},
       "unsupported remote transport: carrier-pigeon"},
  };
  for (const Case& c : cases) {
    RemoteTransportPlan plan = plan_remote_transports(c.node);
    EXPECT_EQ(plan.transport, c.setting) << c.node.transport;
    EXPECT_EQ(plan.transports, c.transports) << c.node.transport;
    EXPECT_EQ(plan.error, c.error) << c.node.transport;
  }
}

TEST(RemoteTransportPlan, TransportNames) {
  EXPECT_EQ(remote_transport_name(a2a_https), "a2a_https");
  EXPECT_EQ(remote_transport_name(a2a_relay), "a2a_relay");
  EXPECT_EQ(remote_transport_name(a2a_ssh), "a2a_ssh");
  EXPECT_EQ(remote_transport_name(legacy_api), "legacy_api");
  EXPECT_EQ(remote_transport_name(legacy_ssh), "legacy_ssh");
  EXPECT_EQ(remote_transport_name(static_cast<RemoteTransport>(9)), "unknown");
}

TEST(RemoteEndpointUrls, EndpointAndAgentCardFromAnyBaseForm) {
  const std::string u = "https://node.example:8443/base";
  for (const std::string& base : {u, u + "/", u + "/a2a", u + "/a2a//", "  " + u + "/ \n"}) {
    EXPECT_EQ(a2a_endpoint_url(base), u + "/a2a") << base;
    EXPECT_EQ(agent_card_url_for_endpoint(base), u + "/.well-known/agent-card.json") << base;
  }
  // The suffix test is case-sensitive.
  EXPECT_EQ(a2a_endpoint_url(u + "/A2A"), u + "/A2A/a2a");
  for (const std::string blank : {"", "/", "  ", " // "}) {
    EXPECT_EQ(a2a_endpoint_url(blank), "") << blank;
    EXPECT_EQ(agent_card_url_for_endpoint(blank), "") << blank;
  }
}

}  // namespace
}  // namespace tamrel
