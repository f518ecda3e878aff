// The A2A endpoint of the API server: which API scopes a request needs and which A2A scopes it
// may use, the API's own bearer check, rate limit and replay protection, and the hand-over to
// the A2A router in this process or to the per-user broker of the active session.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "a2a/server/http_response.h"
#include "api/api_options.h"
#include "api/api_router.h"
#include "api/user_broker_client.h"
#include "foundation/http/http_message.h"

namespace tamrel {

struct A2aRouteScopes {
  std::set<std::string> required_api_scopes;
  std::set<std::string> granted_a2a_scopes;
  bool is_public = false;
};

A2aRouteScopes classify_a2a_request(std::string_view method, std::string_view target,
                                    std::string_view body);

// The base URL that Agent Cards and task URLs of this server advertise; empty (with `error`
// set when given) when the origin does not normalize.
std::string a2a_public_base_url(const HttpRequest& request, const ApiOptions& options,
                                std::string* error = nullptr);

// The A2A state the edge serves: <state root>/a2a.
std::filesystem::path a2a_edge_state_dir();

HttpResponse handle_a2a_edge_request(const HttpRequest& request, const ApiOptions& options,
                                     const ApiRequestContext& context,
                                     const UserBrokerTimeouts& broker_timeouts = {});

}  // namespace tamrel
