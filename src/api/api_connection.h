// One accepted connection of the API server, in plain TCP or native TLS: read one request, pass
// it through the process-wide dispatch gate into the router, write the answer, record failures.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "a2a/server/http_response.h"
#include "api/api_http.h"
#include "api/api_options.h"
#include "api/api_router.h"
#include "api/tls_server_stream.h"
#include "platform/net.h"

namespace tamrel {

// Waiters retry the gate in slices of this length, testing the stop token between them.
inline constexpr std::chrono::milliseconds kDispatchGateSlice{50};

// The router every dispatch calls; tests replace it to make it raise.
using ApiRouterFunction = HttpResponse (*)(HttpRequest request, const ApiOptions& options,
                                           const ApiRequestContext& context);

struct ApiConnectionContext {
  ApiRequestContext request;
  ApiRouterFunction router = route_api_request;
};

// Neither closes the socket: the worker does.
void serve_http_connection(const platform::Socket& socket, const std::string& peer_address,
                           const ApiOptions& options, const ApiConnectionContext& context);
void serve_tls_connection(const platform::Socket& socket, const std::string& peer_address,
                          const ApiOptions& options,
                          std::shared_ptr<const TlsServerCredentials> credentials,
                          const ApiConnectionContext& context);

ApiHttpRead read_tls_http_request(TlsServerStream& stream);
// Drops the reserved TLS identity headers, then routes under the gate.
HttpResponse dispatch_api_request(HttpRequest request, const ApiOptions& options,
                                  const ApiConnectionContext& context);

}  // namespace tamrel
