/*
 * Checks the A2A route table from the bottom up: first the template matcher on hand-written pairs,
 * then the lookups by HTTP request, JSON-RPC name, capability and transport, and last the printed
 * document. The tests share no state but the constant table. Several expectations pin row
 * positions, counts and flags, so adding, moving or implementing a row can mean updating them
 * together with the table.
 */
#include "a2a/server/route_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tamrel {
namespace {

// "/tasks/{id}:cancel" refuses "/tasks/a:b:cancel" because the placeholder stops at the first ":",
// taking "a", and the rest ":b:cancel" differs from ":cancel". A template with an unclosed "{"
// must refuse the path, while two adjacent placeholders still match "/xy".
TEST(RouteTemplate, PlaceholdersAndDelimiters) {
  struct Case {
    const char* route;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "/", false},
      {"/tasks", "/tasks", true},
      {"/tasks", "/tasks/", false},
      {"/tasks/{id}", "/tasks/abc", true},
      {"/tasks/{id}", "/tasks/abc/def", true},
      {"/tasks/{id}", "/tasks/", false},
      {"/tasks/{id}", "/tasks", false},
      {"/tasks/{id}", "/Tasks/abc", false},
      {"/tasks/{id}:cancel", "/tasks/abc:cancel", true},
      {"/tasks/{id}:cancel", "/tasks/abc", false},
      {"/tasks/{id}:cancel", "/tasks/a:b:cancel", false},
      {"/tasks/{id}:cancel", "/tasks/:cancel", false},
      {"/tasks/{id}/pushNotificationConfigs/{configId}", "/tasks/t1/pushNotificationConfigs/c1",
       true},
      {"/tasks/{id}/pushNotificationConfigs", "/tasks/t1/pushNotificationConfigs/c1", false},
      {"/tasks/{id}/pushNotificationConfigs", "/tasks/t1/pushNotificationConfigs", true},
      {"/agents/{id}/.well-known/agent-card.json", "/agents/a b/.well-known/agent-card.json", true},
      {"/broken{", "/broken", false},
      {"/broken{id", "/brokenx", false},
      {"/{a}{b}", "/xy", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_template_matches(c.route, c.path), c.matches) << c.route << " " << c.path;
  }
}

// A route that is listed but not implemented matches with implemented_only false and fails with it
// true, as POST "/message:stream" shows. The last two rows guard the HTTP-level filter: a JSON-RPC
// row holds its name as both method and route, so without the filter "SendMessage" given as method
// and path would match it.
TEST(RouteTable, HttpMatcher) {
  struct Case {
    const char* method;
    const char* path;
    bool implemented_only;
    bool matches;
  };
  const Case cases[] = {
      {"get", "/tasks", true, true},
      {"GeT", "/tasks/abc", true, true},
      {"HEAD", "/tasks", false, false},
      {"POST", "/", true, true},
      {"POST", "/message:stream", false, true},
      {"POST", "/message:stream", true, false},
      {"GET", "/message:send", false, false},
      {"POST", "/message:send", true, true},
      {"GET", "/Tasks/abc", false, false},
      {"DELETE", "/tasks/t1/pushNotificationConfigs/c1", true, true},
      {"POST", "/agents/x/jsonrpc", true, true},
      {"POST", "/providers/codex/a2a", true, true},
      {"GET", "/tasks/abc:subscribe", true, true},  // "/tasks/{id}" takes the rest
      {"POST", "/tasks/abc:subscribe", true, false},
      {"POST", "/tasks/abc:subscribe", false, true},
      {"POST", "SendMessage", false, false},
      {"SendMessage", "SendMessage", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_table_matches_http_request(c.method, c.path, c.implemented_only), c.matches)
        << c.method << " " << c.path << " " << c.implemented_only;
  }
  // Searching the first three rows alone shows that the range bounds are kept: "/agent-card" must
  // be found among them and "/providers" must not. Inserting rows at the front of the table can
  // break this.
  const auto& table = a2a_route_table();
  EXPECT_TRUE(route_range_matches_http_request(table.begin(), table.begin() + 3, "get",
                                               "/agent-card", true));
  EXPECT_FALSE(route_range_matches_http_request(table.begin(), table.begin() + 3, "get",
                                                "/providers", true));
}

TEST(RouteTable, JsonRpcMethodsCapabilitiesAndTransports) {
  EXPECT_TRUE(route_table_has_jsonrpc_method("message/send", "0.3", true));
  EXPECT_TRUE(route_table_has_jsonrpc_method("message/send", "", true));
  EXPECT_FALSE(route_table_has_jsonrpc_method("message/send", "1.0", true));
  EXPECT_TRUE(route_table_has_jsonrpc_method("tasks/pushNotificationConfigs/create", "1.0", true));
  EXPECT_FALSE(route_table_has_jsonrpc_method("tasks/pushNotificationConfigs/create", "0.3", true));
  // The method is listed but not implemented, so the flag alone turns the answer from true to
  // false.
  EXPECT_TRUE(route_table_has_jsonrpc_method("SubscribeToTask", "", false));
  EXPECT_FALSE(route_table_has_jsonrpc_method("SubscribeToTask", "", true));
  EXPECT_FALSE(route_table_has_jsonrpc_method("NoSuchMethod", "", false));
  // JSON-RPC names are compared with their case, unlike HTTP methods.
  EXPECT_FALSE(route_table_has_jsonrpc_method("sendmessage", "", false));
  // An HTTP route is never a JSON-RPC method.
  EXPECT_FALSE(route_table_has_jsonrpc_method("POST", "", false));
  EXPECT_FALSE(route_table_has_jsonrpc_method("/rpc", "", false));

  EXPECT_FALSE(route_table_capability_implemented("streaming"));
  EXPECT_TRUE(route_table_capability_implemented("pushNotifications"));
  EXPECT_TRUE(route_table_capability_implemented("extendedAgentCard"));
  EXPECT_FALSE(route_table_capability_implemented("nothing"));
  EXPECT_TRUE(route_table_transport_implemented("http-json"));
  EXPECT_TRUE(route_table_transport_implemented("json-rpc"));
  EXPECT_FALSE(route_table_transport_implemented("grpc"));
}

TEST(RouteTable, CapabilitiesDocument) {
  const std::string text = a2a_capabilities_document_json();
  // The start and end are compared as raw text because parsing would hide what is being checked:
  // the parsed object keeps its keys sorted and drops any spacing.
  EXPECT_TRUE(text.starts_with(
      R"({"capabilities":{"extendedAgentCard":true,"pushNotifications":true,"streaming":false},)"
      R"("routes":[{"capability":"agentCard","implemented":true,"method":"GET",)"
      R"("operation":"GetAgentCard","protocolVersion":"1.0","public":true,"requiredScope":"",)"
      R"("route":"/.well-known/agent-card.json","transport":"http-json"},)"))
      << text.substr(0, 400);
  EXPECT_TRUE(text.ends_with(R"(],"schemaVersion":1})"));
  auto document = nlohmann::json::parse(text);
  // Fatal on purpose: operator[] on a non-const array grows it when the index is past the end, so
  // the fixed indexes below need the size settled first.
  ASSERT_EQ(document["routes"].size(), 57u);
  int public_routes = 0;
  std::vector<std::string> not_implemented;
  for (const auto& route : document["routes"]) {
    if (route["public"].get<bool>()) ++public_routes;
    if (!route["implemented"].get<bool>()) not_implemented.push_back(route["route"]);
  }
  EXPECT_EQ(public_routes, 3);
  // The comparison covers order and duplicates, so "/tasks/{id}:subscribe" appears twice, once for
  // each of its two rows.
  EXPECT_EQ(not_implemented, (std::vector<std::string>{
                                 "/message:stream", "/tasks/{id}:subscribe",
                                 "/tasks/{id}:subscribe", "SendStreamingMessage", "message/stream",
                                 "SubscribeToTask", "tasks/subscribe", "tasks/resubscribe"}));
  // Index 56 is the last of the 57 rows, counted from zero.
  EXPECT_EQ(document["routes"][56]["route"], "agent/getAuthenticatedExtendedCard");
  EXPECT_EQ(document["routes"][27]["operation"], "JsonRpcEndpoint");
}

}  // namespace
}  // namespace tamrel
