// One accepted connection of the API server, in plain TCP or native TLS: read one request, pass
// it through the process-wide dispatch gate into the router, write the answer, record failures.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "a2a/server/http_response.h"
#include "api/api_http.h"
#include "api/api_options.h"
#include "api/api_router.h"
#include "api/tls_server_stream.h"
#include "foundation/http/kept_connections.h"
#include "platform/net.h"

namespace tamrel {

// Waiters retry the gate in slices of this length, testing the stop token between them.
inline constexpr std::chrono::milliseconds kDispatchGateSlice{50};
inline constexpr std::chrono::milliseconds kApiHeadDeadline{10000};

// The router every dispatch calls; tests replace it to make it raise.
using ApiRouterFunction = HttpResponse (*)(HttpRequest request, const ApiOptions& options,
                                           const ApiRequestContext& context);

struct ApiConnectionContext {
  ApiRequestContext request;
  ApiRouterFunction router = route_api_request;
  // From the start of the request (or of the TLS handshake) to its complete head, and to the
  // whole request: a client that trickles bytes is cut off however often it sends.
  std::chrono::milliseconds head_deadline = kApiHeadDeadline;
  std::chrono::milliseconds request_deadline = kHttpRequestReadTimeout;
  // Kept-alive connections per address; none counted when null.
  KeptConnections* kept = nullptr;
  // Set once the server stops taking requests: a request read from then on is answered 503, and
  // no answer keeps its connection. Never set when null.
  const std::atomic<bool>* draining = nullptr;
};

// One connection between its requests: it moves between the parking (waiting for a request)
// and a worker (serving one).
struct ApiConnectionState {
  std::string peer_address;
  // Made by the first request over TLS, kept by a kept-alive connection.
  std::unique_ptr<TlsServerStream> tls;
  // Plaintext of a request head not whole yet, decrypted while the connection held a worker.
  std::string tls_plain;
  // A kept-alive connection's later request: a client that leaves or idles is closed quietly.
  bool follow_up = false;
  KeptSlot kept;
  // The request's deadlines count from here: the accept, or the end of the last answer.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// What became of a connection after a call: `kept` when the client asked to keep it
// ("Connection: keep-alive") and the answer said so; `waiting` when its head is not whole yet
// and it should wait without a worker. Neither closes the socket.
enum class ApiServed { closed, kept, waiting };

// Serves one request. True when kept.
bool serve_http_request(const platform::Socket& socket, ApiConnectionState& state,
                        const ApiOptions& options, const ApiConnectionContext& context);
// Finishes the handshake, then serves one request once its head has arrived.
ApiServed serve_tls_request(const platform::Socket& socket, ApiConnectionState& state,
                            const ApiOptions& options,
                            const std::shared_ptr<const TlsServerCredentials>& credentials,
                            const ApiConnectionContext& context);
// A refusal inside TLS: the handshake (when not done yet) within `deadline`, the answer, the
// close notification. A client that cannot finish the handshake gets nothing.
void refuse_tls_connection(const platform::Socket& socket, ApiConnectionState& state,
                           const std::shared_ptr<const TlsServerCredentials>& credentials,
                           const HttpResponse& refusal,
                           std::chrono::steady_clock::time_point deadline,
                           const platform::CancelEvent* stop);

// Reads within the stream's deadline; the head must be complete by `head_deadline`.
// Opens the dispatch gate for other requests while the handler that holds it waits on the
// network (a relay forward to a slow node, say), and takes it back when it ends. Does nothing
// on a thread that does not hold the gate.
class DispatchGateOpening {
 public:
  DispatchGateOpening();
  ~DispatchGateOpening();
  DispatchGateOpening(const DispatchGateOpening&) = delete;
  DispatchGateOpening& operator=(const DispatchGateOpening&) = delete;

 private:
  bool opened_ = false;
};

// Ends this thread's hold of the dispatch gate for the rest of its request, when what the handler
// still does touches none of what the gate guards (the A2A edge once its API checks are done).
// Does nothing on a thread that does not hold the gate.
void leave_dispatch_gate();

// `quiet_end`, when given, is set when the client left or sent nothing before the deadline.
// `already` holds plaintext of the request read before.
ApiHttpRead read_tls_http_request(TlsServerStream& stream,
                                  std::chrono::steady_clock::time_point head_deadline =
                                      std::chrono::steady_clock::time_point::max(),
                                  bool* quiet_end = nullptr, std::string_view already = {});
// Drops the reserved TLS identity headers, then routes under the gate.
HttpResponse dispatch_api_request(HttpRequest request, const ApiOptions& options,
                                  const ApiConnectionContext& context);

}  // namespace tamrel
