// The one entry of every A2A request, whatever carried it: stop, version, content type and body
// shape are checked before authentication; then the agent or provider scope, the Agent Cards and
// discovery documents, the route table, and the hand-over to JSON-RPC or the HTTP+JSON routes.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "a2a/server/http_response.h"
#include "a2a/server/server_options.h"
#include "foundation/http/http_message.h"

namespace tamrel {

struct A2aScopedPath {
  bool present = false;
  // The rest is one of the three Agent Card paths.
  bool card = false;
  std::string id;    // as it stands: not trimmed, not percent-decoded
  std::string rest;  // begins with "/"
};

// Catches no exception of its own steps: each carrier answers them in its own way. The stop
// token is looked at only on entry.
HttpResponse handle_a2a_request(const HttpRequest& request,
                                const std::filesystem::path& registry_path,
                                const std::filesystem::path& events_log_path,
                                const A2aServerOptions& options, std::stop_token stop = {});

// The request's target with its query string, wherever the carrier put the query.
std::string a2a_request_target(const HttpRequest& request);
// Query dropped, then one leading "/a2a" and then one leading "/v1" removed.
std::string normalize_a2a_path(std::string_view target);
A2aScopedPath parse_agent_scoped_path(std::string_view path);
A2aScopedPath parse_provider_scoped_path(std::string_view path);
// The A2A-Version header (even a blank one), else the query parameter, else "0.3".
std::string requested_a2a_version(const HttpRequest& request);
std::optional<std::string> unsupported_a2a_version(const HttpRequest& request);
// A missing Content-Type, "application/json", "application/a2a+json" or any "...+json".
bool is_a2a_json_content_type(const HttpRequest& request);
// Names matched without regard to case; keys and values form-decoded.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);
// POST on "/", "/rpc" or "/jsonrpc" with an implemented JSON-RPC row.
bool is_jsonrpc_endpoint_path(std::string_view method, std::string_view routing_path);

}  // namespace tamrel
