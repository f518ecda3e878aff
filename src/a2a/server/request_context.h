// What the A2A router has established about one request by the time it hands the request to the
// HTTP+JSON routes: the method, the routing path, the protocol version, the caller and the
// agent or provider factory the endpoint stands for, and where the stores are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "a2a/server/client_registry.h"
#include "a2a/server/server_options.h"
#include "a2a/tasks/agent_cards.h"
#include "foundation/http/http_message.h"
#include "registry/agent_record.h"

namespace tamrel {

struct A2aRequestContext {
  A2aRequestContext(const HttpRequest& request_in, const A2aServerOptions& options_in,
                    std::filesystem::path registry, std::filesystem::path events)
      : request(request_in),
        options(options_in),
        registry_path(std::move(registry)),
        events_path(std::move(events)) {}

  const HttpRequest& request;
  const A2aServerOptions& options;
  std::filesystem::path registry_path;
  std::filesystem::path events_path;
  std::string target;  // the path with its query string
  std::string method;  // trimmed, lower-cased
  std::string routing_path;
  std::string version;
  // A 0.3 HTTP+JSON request, served in the 1.0 form: `version` says "1.0", its pushes are 0.3.
  bool v03_http_json = false;
  A2aPrincipal principal;
  std::optional<AgentRecord> agent;
  std::optional<A2aProviderFactory> factory;
  std::filesystem::path task_log;
  std::filesystem::path push_log;
  // The body, parsed once by the router where the route reads it as JSON.
  std::optional<nlohmann::json> body_document;
};

// The principal holds the scope, or the server does not require authentication.
bool a2a_scope_allowed(const A2aServerOptions& options, const A2aPrincipal& principal,
                       std::string_view scope);
bool a2a_push_management_allowed(const A2aServerOptions& options, const A2aPrincipal& principal);

}  // namespace tamrel
