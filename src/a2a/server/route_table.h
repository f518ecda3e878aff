// The constant table of A2A operations: every HTTP+JSON route, every HTTP endpoint that takes
// JSON-RPC bodies and every JSON-RPC method name of A2A 1.0 and 0.3, with scope, capability,
// implemented and public flags; and the capabilities document printed from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

struct A2aRouteEntry {
  std::string transport;  // "http-json" or "json-rpc"
  // The HTTP method of an HTTP-level row; the JSON-RPC method name of a method row.
  std::string method;
  // A template relative to the A2A base path ("/tasks/{id}:cancel"); the method name again for
  // a JSON-RPC method row.
  std::string route;
  std::string protocolVersion;
  // "JsonRpcEndpoint" marks an HTTP endpoint that takes JSON-RPC bodies.
  std::string operation;
  std::string capability;
  std::string requiredScope;  // empty where no scope is needed
  bool implemented = false;
  bool public_route = false;  // answered without authentication
};

// Built before main and never changed, so readers need no lock.
const std::vector<A2aRouteEntry>& a2a_route_table();

// HTTP-level rows: transport "http-json", or operation "JsonRpcEndpoint".
bool is_http_level_route(const A2aRouteEntry& entry);

// The method is compared ASCII case-insensitively, the path byte for byte.
bool route_table_matches_http_request(std::string_view method, std::string_view path,
                                      bool implemented_only);
// The search behind route_table_matches_http_request over rows [first, last); `lower_method`
// is already lower-cased.
bool route_range_matches_http_request(std::vector<A2aRouteEntry>::const_iterator first,
                                      std::vector<A2aRouteEntry>::const_iterator last,
                                      std::string_view lower_method, std::string_view path,
                                      bool implemented_only);
// Placeholders "{name}" take a non-empty run of the path up to the next delimiter of the
// template; a final placeholder takes the rest of the path, slashes included.
bool route_template_matches(std::string_view route_template, std::string_view path);
// An empty version matches every row of that name.
bool route_table_has_jsonrpc_method(std::string_view name, std::string_view protocol_version,
                                    bool implemented_only);
bool route_table_capability_implemented(std::string_view capability);
bool route_table_transport_implemented(std::string_view transport);

// Compact JSON: "capabilities", "routes" (one object per row, in table order) and
// "schemaVersion" 1, members in ascending key order.
std::string a2a_capabilities_document_json();

}  // namespace tamrel
