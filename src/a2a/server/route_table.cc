/*
 * Holds one table of A2A routes and JSON-RPC methods and answers questions from it: whether an
 * HTTP request or a method name is known, whether a capability or transport has an implemented
 * row, and what the capabilities document says. HTTP endpoints and JSON-RPC methods share the
 * table, and is_http_level_route tells them apart for the lookups. The table is built once and not
 * changed afterwards, so reading it needs no lock. The lookups only answer yes or no; they neither
 * run an operation nor check a scope.
 */
#include "a2a/server/route_table.h"

#include <nlohmann/json.hpp>

#include "foundation/text.h"

namespace tamrel {
namespace {

// Marks the rows that are HTTP paths carrying JSON-RPC calls. is_http_level_route compares against
// it, and the capabilities document shows it as the "operation" of those rows, so a change is
// visible there.
constexpr const char* kJsonRpcEndpoint = "JsonRpcEndpoint";

// The values are placed by position, in the order of A2aRouteEntry's members; swapping two strings
// or the two flags would still compile. The transport is a parameter because JSON-RPC endpoints
// are HTTP rows too.
A2aRouteEntry http_row(const char* transport, const char* method, const char* route,
                       const char* version, const char* operation, const char* capability,
                       const char* scope, bool implemented, bool public_route) {
  return A2aRouteEntry{transport,  method, route,       version,     operation,
                       capability, scope,  implemented, public_route};
}

// The method name fills both `method` and `route`, since a JSON-RPC method has no path of its own.
// These rows are never public.
A2aRouteEntry method_row(const char* name, const char* version, const char* operation,
                         const char* capability, const char* scope, bool implemented) {
  return A2aRouteEntry{"json-rpc", name,  name,        version, operation,
                       capability, scope, implemented, false};
}

std::vector<A2aRouteEntry> build_a2a_route_table() {
  // Short names for the flag columns: the last two of http_row are implemented and public, the
  // last of method_row is implemented.
  constexpr bool yes = true;
  constexpr bool no = false;
  // The three card rows at the top are the only public ones. The shared endpoints "/", "/rpc" and
  // "/jsonrpc" have an empty scope, while the method rows name the scope of their operation. Every
  // row with the "streaming" capability says no, which makes that capability false in the
  // document.
  return {
      http_row("http-json", "GET", "/.well-known/agent-card.json", "1.0", "GetAgentCard",
               "agentCard", "", yes, yes),
      http_row("http-json", "GET", "/.well-known/agent.json", "0.3", "GetAgentCard", "agentCard",
               "", yes, yes),
      http_row("http-json", "GET", "/agent-card", "1.0", "GetAgentCard", "agentCard", "", yes, yes),
      http_row("http-json", "GET", "/providers", "1.0", "ListProviderFactories",
               "providerDiscovery", "agent.read", yes, no),
      http_row("http-json", "GET", "/providers/{id}/.well-known/agent-card.json", "1.0",
               "GetProviderFactoryCard", "agentCard", "agent.read", yes, no),
      http_row("http-json", "GET", "/providers/{id}/agent-card", "1.0", "GetProviderFactoryCard",
               "agentCard", "agent.read", yes, no),
      http_row("json-rpc", "POST", "/providers/{id}/a2a", "1.0", kJsonRpcEndpoint, "jsonRpc",
               "agent.create", yes, no),
      http_row("json-rpc", "POST", "/providers/{id}/rpc", "1.0", kJsonRpcEndpoint, "jsonRpc",
               "agent.create", yes, no),
      http_row("json-rpc", "POST", "/providers/{id}/jsonrpc", "1.0", kJsonRpcEndpoint, "jsonRpc",
               "agent.create", yes, no),
      http_row("http-json", "GET", "/agents", "1.0", "ListAgents", "agentDiscovery", "agent.read",
               yes, no),
      http_row("http-json", "GET", "/agents/{id}/.well-known/agent-card.json", "1.0",
               "GetWrappedAgentCard", "agentCard", "agent.read", yes, no),
      http_row("http-json", "GET", "/agents/{id}/agent-card", "1.0", "GetWrappedAgentCard",
               "agentCard", "agent.read", yes, no),
      http_row("json-rpc", "POST", "/agents/{id}/a2a", "1.0", kJsonRpcEndpoint, "jsonRpc",
               "agent.send", yes, no),
      http_row("json-rpc", "POST", "/agents/{id}/rpc", "1.0", kJsonRpcEndpoint, "jsonRpc",
               "agent.send", yes, no),
      http_row("json-rpc", "POST", "/agents/{id}/jsonrpc", "1.0", kJsonRpcEndpoint, "jsonRpc",
               "agent.send", yes, no),
      http_row("http-json", "GET", "/extendedAgentCard", "1.0", "GetExtendedAgentCard",
               "extendedAgentCard", "agent.read", yes, no),
      http_row("http-json", "POST", "/message:send", "1.0", "SendMessage", "send", "agent.send",
               yes, no),
      http_row("http-json", "POST", "/message:stream", "1.0", "SendStreamingMessage", "streaming",
               "agent.send", no, no),
      http_row("http-json", "GET", "/tasks", "1.0", "ListTasks", "taskRead", "task.read", yes, no),
      http_row("http-json", "GET", "/tasks/{id}", "1.0", "GetTask", "taskRead", "task.read", yes,
               no),
      http_row("http-json", "POST", "/tasks/{id}:cancel", "1.0", "CancelTask", "taskCancel",
               "task.cancel", yes, no),
      http_row("http-json", "GET", "/tasks/{id}:subscribe", "1.0", "SubscribeToTask", "streaming",
               "task.read", no, no),
      http_row("http-json", "POST", "/tasks/{id}:subscribe", "1.0", "SubscribeToTask", "streaming",
               "task.read", no, no),
      http_row("http-json", "POST", "/tasks/{id}/pushNotificationConfigs", "1.0",
               "CreateTaskPushNotificationConfig", "pushNotifications", "task.push", yes, no),
      http_row("http-json", "GET", "/tasks/{id}/pushNotificationConfigs", "1.0",
               "ListTaskPushNotificationConfigs", "pushNotifications", "task.push", yes, no),
      http_row("http-json", "GET", "/tasks/{id}/pushNotificationConfigs/{configId}", "1.0",
               "GetTaskPushNotificationConfig", "pushNotifications", "task.push", yes, no),
      http_row("http-json", "DELETE", "/tasks/{id}/pushNotificationConfigs/{configId}", "1.0",
               "DeleteTaskPushNotificationConfig", "pushNotifications", "task.push", yes, no),
      http_row("json-rpc", "POST", "/", "1.0", kJsonRpcEndpoint, "jsonRpc", "", yes, no),
      http_row("json-rpc", "POST", "/rpc", "1.0", kJsonRpcEndpoint, "jsonRpc", "", yes, no),
      http_row("json-rpc", "POST", "/jsonrpc", "1.0", kJsonRpcEndpoint, "jsonRpc", "", yes, no),

      method_row("SendMessage", "1.0", "SendMessage", "send", "agent.send", yes),
      method_row("message/send", "0.3", "SendMessage", "send", "agent.send", yes),
      method_row("SendStreamingMessage", "1.0", "SendStreamingMessage", "streaming", "agent.send",
                 no),
      method_row("message/stream", "0.3", "SendStreamingMessage", "streaming", "agent.send", no),
      method_row("GetTask", "1.0", "GetTask", "taskRead", "task.read", yes),
      method_row("tasks/get", "0.3", "GetTask", "taskRead", "task.read", yes),
      method_row("ListTasks", "1.0", "ListTasks", "taskRead", "task.read", yes),
      method_row("tasks/list", "0.3", "ListTasks", "taskRead", "task.read", yes),
      method_row("CancelTask", "1.0", "CancelTask", "taskCancel", "task.cancel", yes),
      method_row("tasks/cancel", "0.3", "CancelTask", "taskCancel", "task.cancel", yes),
      method_row("SubscribeToTask", "1.0", "SubscribeToTask", "streaming", "task.read", no),
      method_row("tasks/subscribe", "0.3", "SubscribeToTask", "streaming", "task.read", no),
      method_row("tasks/resubscribe", "0.3", "SubscribeToTask", "streaming", "task.read", no),
      method_row("CreateTaskPushNotificationConfig", "1.0", "CreateTaskPushNotificationConfig",
                 "pushNotifications", "task.push", yes),
      method_row("tasks/pushNotificationConfigs/create", "1.0", "CreateTaskPushNotificationConfig",
                 "pushNotifications", "task.push", yes),
      method_row("tasks/pushNotificationConfig/set", "0.3", "CreateTaskPushNotificationConfig",
                 "pushNotifications", "task.push", yes),
      method_row("GetTaskPushNotificationConfig", "1.0", "GetTaskPushNotificationConfig",
                 "pushNotifications", "task.push", yes),
      method_row("tasks/pushNotificationConfigs/get", "1.0", "GetTaskPushNotificationConfig",
                 "pushNotifications", "task.push", yes),
      method_row("tasks/pushNotificationConfig/get", "0.3", "GetTaskPushNotificationConfig",
                 "pushNotifications", "task.push", yes),
      method_row("ListTaskPushNotificationConfigs", "1.0", "ListTaskPushNotificationConfigs",
                 "pushNotifications", "task.push", yes),
      method_row("tasks/pushNotificationConfigs/list", "1.0", "ListTaskPushNotificationConfigs",
                 "pushNotifications", "task.push", yes),
      method_row("tasks/pushNotificationConfig/list", "0.3", "ListTaskPushNotificationConfigs",
                 "pushNotifications", "task.push", yes),
      method_row("DeleteTaskPushNotificationConfig", "1.0", "DeleteTaskPushNotificationConfig",
                 "pushNotifications", "task.push", yes),
      method_row("tasks/pushNotificationConfigs/delete", "1.0", "DeleteTaskPushNotificationConfig",
                 "pushNotifications", "task.push", yes),
      method_row("tasks/pushNotificationConfig/delete", "0.3", "DeleteTaskPushNotificationConfig",
                 "pushNotifications", "task.push", yes),
      method_row("GetExtendedAgentCard", "1.0", "GetExtendedAgentCard", "extendedAgentCard",
                 "agent.read", yes),
      method_row("agent/getAuthenticatedExtendedCard", "0.3", "GetExtendedAgentCard",
                 "extendedAgentCard", "agent.read", yes),
  };
}

// These characters are passed over in the search for the one that ends a placeholder's value. In
// the table a placeholder is followed by "/", ":" or nothing, so the search stops at once.
bool is_template_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '{' || c == '}';
}

}  // namespace

const std::vector<A2aRouteEntry>& a2a_route_table() {
  // Built on first use (the initialization of a local static is thread-safe): a command that
  // routes no A2A request does not pay for it at start.
  static const std::vector<A2aRouteEntry> table = build_a2a_route_table();
  return table;
}

// Transport alone does not decide: "json-rpc" covers the endpoint POST "/rpc" as well as the
// method "tasks/get". Only the first has a path to match.
bool is_http_level_route(const A2aRouteEntry& entry) {
  return entry.transport == "http-json" || entry.operation == kJsonRpcEndpoint;
}

// Walks template and path together, one placeholder per round, without backtracking. For
// "/tasks/{id}:cancel" and "/tasks/42:cancel" the literal "/tasks/" moves at_path to 7, the ":" is
// found at 9, the value is "42", and ":cancel" is left on both sides. In "/tasks/a:b:cancel" the
// value ends at the first ":", which leaves ":b:cancel" and no match.
bool route_template_matches(std::string_view route_template, std::string_view path) {
  if (route_template.empty()) return path.empty();
  size_t at_template = 0;
  size_t at_path = 0;
  while (true) {
    const size_t open = route_template.find('{', at_template);
    if (open == std::string_view::npos) break;
    const std::string_view literal = route_template.substr(at_template, open - at_template);
    // at_path only moves over characters found in the path, so it cannot pass the end and substr
    // cannot throw. A path that is too short just compares unequal.
    if (path.substr(at_path, literal.size()) != literal) return false;
    at_path += literal.size();
    const size_t close = route_template.find('}', open + 1);
    if (close == std::string_view::npos) return false;
    const size_t value_start = at_path;
    size_t value_end = path.size();
    // Stays true when no delimiter follows the placeholder. The value then runs to the end of the
    // path, slashes included: "/tasks/{id}" also matches "/tasks/42/x".
    bool takes_rest = true;
    if (close + 1 < route_template.size()) {
      size_t delimiter_at = close + 1;
      while (delimiter_at < route_template.size() &&
             is_template_name_char(route_template[delimiter_at])) {
        ++delimiter_at;
      }
      if (delimiter_at < route_template.size()) {
        const size_t found = path.find(route_template[delimiter_at], value_start);
        if (found == std::string_view::npos) return false;
        value_end = found;
        takes_rest = false;
      }
    }
    // A placeholder needs at least one character: "/tasks/" does not match "/tasks/{id}".
    if (value_end == value_start) return false;
    if (takes_rest) return true;
    // The delimiter is not consumed here; it is compared as the start of the next literal.
    at_template = close + 1;
    at_path = value_end;
  }
  return route_template.substr(at_template) == path.substr(at_path);
}

// `lower_method` must already be lower-case, as only the row's side is converted, and `path` must
// come without its query, which would be compared as part of the path. An empty range gives false.
bool route_range_matches_http_request(std::vector<A2aRouteEntry>::const_iterator first,
                                      std::vector<A2aRouteEntry>::const_iterator last,
                                      std::string_view lower_method, std::string_view path,
                                      bool implemented_only) {
  for (auto row = first; row != last; ++row) {
    if (!is_http_level_route(*row)) continue;
    if (to_lower_ascii(row->method) != lower_method) continue;
    if (!route_template_matches(row->route, path)) continue;
    // Goes on rather than answering false, because a later row may match the same request and be
    // implemented.
    if (implemented_only && !row->implemented) continue;
    return true;
  }
  return false;
}

bool route_table_matches_http_request(std::string_view method, std::string_view path,
                                      bool implemented_only) {
  const std::string lower_method = to_lower_ascii(std::string(method));
  return route_range_matches_http_request(a2a_route_table().begin(), a2a_route_table().end(),
                                          lower_method, path, implemented_only);
}

// Method names are compared exactly, case included. An empty version accepts any: "message/send"
// is found for "" and "0.3" but not for "1.0".
bool route_table_has_jsonrpc_method(std::string_view name, std::string_view protocol_version,
                                    bool implemented_only) {
  for (const A2aRouteEntry& row : a2a_route_table()) {
    // Without this the name "POST" would be found, as HTTP rows keep their verb in `method`.
    if (is_http_level_route(row)) continue;
    if (row.method != name) continue;
    if (!protocol_version.empty() && row.protocolVersion != protocol_version) continue;
    if (implemented_only && !row.implemented) continue;
    return true;
  }
  return false;
}

// One implemented row is enough, whatever its transport. An unknown name gives false, just like an
// unimplemented capability.
bool route_table_capability_implemented(std::string_view capability) {
  for (const A2aRouteEntry& row : a2a_route_table()) {
    if (row.capability == capability && row.implemented) return true;
  }
  return false;
}

bool route_table_transport_implemented(std::string_view transport) {
  for (const A2aRouteEntry& row : a2a_route_table()) {
    if (row.transport == transport && row.implemented) return true;
  }
  return false;
}

// Lists the rows in table order and derives the flags from the same rows, so the two cannot
// disagree. The default nlohmann object sorts its keys, so the text opens with "capabilities"
// whatever the order here.
std::string a2a_capabilities_document_json() {
  nlohmann::json routes = nlohmann::json::array();
  for (const A2aRouteEntry& row : a2a_route_table()) {
    routes.push_back({{"transport", row.transport},
                      {"method", row.method},
                      {"route", row.route},
                      {"protocolVersion", row.protocolVersion},
                      {"operation", row.operation},
                      {"capability", row.capability},
                      {"requiredScope", row.requiredScope},
                      {"implemented", row.implemented},
                      {"public", row.public_route}});
  }
  nlohmann::json document = {
      {"schemaVersion", 1},
      {"capabilities",
       {{"streaming", route_table_capability_implemented("streaming")},
        {"pushNotifications", route_table_capability_implemented("pushNotifications")},
        {"extendedAgentCard", route_table_capability_implemented("extendedAgentCard")}}},
      {"routes", std::move(routes)}};
  // The default dump throws on invalid UTF-8; the table holds only ASCII literals, so that does
  // not arise here.
  return document.dump();
}

}  // namespace tamrel
