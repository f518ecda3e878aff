/*
 * Pins down the transport plan, the URL helpers and the A2A rewriting of a request. A table drives
 * the plan through its settings and address combinations, while the rewriting test starts from one
 * fixture and checks both what is replaced and what is left alone. It all works on values in
 * memory, with no node or network.
 */
#include "remote/transport_plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tamrel {
namespace {

using enum RemoteTransport;

// The arguments after the transport are the API URL, host and SSH user; a blank one takes that
// address away from the node.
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
    // The normalized setting expected back, which can differ from node.transport: "AUTO" is
    // expected as "auto", and a blank one as "auto" too.
    std::string setting;
    std::vector<RemoteTransport> transports;
    std::string error;
  };
  // The "AUTO" row has both addresses, to fix the order HTTPS before SSH, and the rows with only
  // spaces in a field show that these count as missing. An unknown setting fails even though both
  // addresses are present.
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
    // The raw setting is printed on failure, since the loop would not otherwise tell which row
    // broke.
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
  // A scoped enum has int as its fixed underlying type, so 9 is a valid value to cast although no
  // enumerator has it.
  EXPECT_EQ(remote_transport_name(static_cast<RemoteTransport>(9)), "unknown");
}

TEST(RemoteEndpointUrls, EndpointAndAgentCardFromAnyBaseForm) {
  const std::string u = "https://node.example:8443/base";
  // Five spellings of one base must meet in the same two URLs: the one ending in "/a2a//" loses
  // its slashes first, then is recognised as already having the suffix.
  for (const std::string& base : {u, u + "/", u + "/a2a", u + "/a2a//", "  " + u + "/ \n"}) {
    EXPECT_EQ(a2a_endpoint_url(base), u + "/a2a") << base;
    EXPECT_EQ(agent_card_url_for_endpoint(base), u + "/.well-known/agent-card.json") << base;
  }
  // The suffix test is case-sensitive.
  EXPECT_EQ(a2a_endpoint_url(u + "/A2A"), u + "/A2A/a2a");
  // Bases holding nothing but spaces and slashes count as blank: " // " trims to "//" and then to
  // nothing, so neither helper yields a bare path.
  for (const std::string blank : {"", "/", "  ", " // "}) {
    EXPECT_EQ(a2a_endpoint_url(blank), "") << blank;
    EXPECT_EQ(agent_card_url_for_endpoint(blank), "") << blank;
  }
}

// The padded session id and the alias with an auth scheme are there so that trimming and alias
// replacement show up in the results.
DeliveryRequest remote_request() {
  DeliveryRequest request;
  request.message_id = "m-7";
  request.final_visible_body = "hi";
  request.strict = true;
  request.sender.sender_agent = "Console";
  request.sender.sender_node = "local";
  request.target.agent_id = "remote:bot:1";
  request.target.display_name = "Bot on n1";
  request.target.provider = "remote";
  request.target.provider_session_id = " Bot ";
  request.target.node_id = "n1";
  request.target.aliases = {"old name", "a2a:auth-scheme=bearer"};
  return request;
}

TEST(RemoteA2aForms, TheTargetBecomesAnImportedA2aRowAndTheRestIsKept) {
  const DeliveryRequest request = remote_request();
  NodeRecord n1 = node("auto", " https://n1.example/ ", "", "");
  const DeliveryRequest a2a = remote_a2a_delivery_request(request, n1, " Bot ");
  EXPECT_EQ(a2a.target.agent_id, "");
  EXPECT_EQ(a2a.target.display_name, "Bot");
  EXPECT_EQ(a2a.target.provider, "a2a");
  EXPECT_EQ(a2a.target.provider_session_id, "https://n1.example/a2a");
  EXPECT_EQ(a2a.target.aliases,
            (std::vector<std::string>{"a2a:protocol-version=1.0", "a2a:protocol-binding=JSONRPC"}));
  EXPECT_EQ(a2a.target.node_id, "n1");
  EXPECT_EQ(a2a.message_id, "m-7");
  EXPECT_TRUE(a2a.strict);
  EXPECT_EQ(a2a.sender.sender_agent, "Console");
  EXPECT_EQ(request.target.provider, "remote");  // the original is untouched

  // A node without an API address gives an empty endpoint.
  EXPECT_EQ(remote_a2a_delivery_request(request, node("ssh", "", "h", "u"), "Bot")
                .target.provider_session_id,
            "");

  // parse throws on malformed text, so a body that is not JSON fails the test before the lookups.
  const auto body = nlohmann::json::parse(remote_a2a_jsonrpc_body(request, " Bot "));
  EXPECT_EQ(body["jsonrpc"], "2.0");
  EXPECT_EQ(body["id"], "m-7");
  EXPECT_EQ(body["method"], "SendMessage");
  EXPECT_EQ(body["params"]["message"]["parts"][0]["text"], "hi");
  EXPECT_FALSE(body["params"].contains("tenant"));
  const auto& metadata = body["params"]["metadata"];
  EXPECT_EQ(metadata["tamrelTargetAgent"], "Bot");
  // Empty because the rewrite clears agent_id, although the fixture sets "remote:bot:1".
  EXPECT_EQ(metadata["tamrelRegistryAgentId"], "");
  // The body keeps the row's own session id: the node resolves the name, not an endpoint.
  EXPECT_EQ(metadata["tamrelTargetProviderSessionId"], " Bot ");
  EXPECT_EQ(metadata["tamrelTargetNode"], "n1");
  EXPECT_EQ(metadata["tamrelSenderId"], "Console");
}

}  // namespace
}  // namespace tamrel
