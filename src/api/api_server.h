// The API server loop behind `api serve`, `relay-server serve` and the machine service: one IPv4
// listener, the parking where connections wait for their request head
// (foundation/http/connection_parking.h), a fixed pool of workers with a bounded queue
// (foundation/http/connection_pool.h), and a stop that loses no answer to a request it read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "api/api_connection.h"
#include "api/api_options.h"
#include "api/tls_server_stream.h"
#include "platform/net.h"

namespace tamrel {

inline constexpr std::size_t kApiWorkerThreads = 8;
inline constexpr std::size_t kApiMaxQueuedConnections = 32;
inline constexpr int kApiListenBacklog = 32;
inline constexpr int kApiSocketTimeoutMs = 100;
inline constexpr std::chrono::nanoseconds kApiQueueDeadline = std::chrono::seconds(15);
// Connections waiting for their request head (or kept alive between requests) hold no worker.
inline constexpr std::size_t kApiMaxParkedConnections = 4096;
// Refusals inside TLS: each takes a handshake, which must finish within the deadline.
inline constexpr std::size_t kApiRefusalWorkers = 2;
inline constexpr std::size_t kApiMaxQueuedRefusals = 32;
inline constexpr std::chrono::milliseconds kApiTlsRefusalDeadline{1000};
// How long a worker waits on a kept connection for its next request before parking it.
inline constexpr int kApiKeepAliveLingerMs = 2;
// On a stop, how long the requests already read have to finish: inside the machine service's
// 30 s bound, so that the service still ends in order.
inline constexpr std::chrono::milliseconds kApiStopDrain{25000};

// Tests shorten the bounds and learn the port; every deliverable uses the defaults.
struct ApiServerSettings {
  std::size_t workers = kApiWorkerThreads;
  std::size_t max_queued = kApiMaxQueuedConnections;
  std::chrono::nanoseconds queue_deadline = kApiQueueDeadline;
  std::size_t max_parked = kApiMaxParkedConnections;
  // From the start of a request (or of the TLS handshake) to its complete head, and to its
  // complete body.
  std::chrono::milliseconds head_deadline = kApiHeadDeadline;
  std::chrono::milliseconds request_deadline = kHttpRequestReadTimeout;
  std::uint32_t tls_io_timeout_ms = kTlsServerIoTimeoutMs;
  int keep_alive_linger_ms = kApiKeepAliveLingerMs;
  ApiRouterFunction router = route_api_request;
  std::chrono::milliseconds stop_drain = kApiStopDrain;
  // Called once the listener is open, with its port.
  std::function<void(std::uint16_t)> on_listening;
  // Called with the parking's count each time a connection enters it or leaves it for a worker.
  std::function<void(std::size_t)> on_parked;
  // Called on a stop once the listener is closed, before the requests in flight are waited for.
  std::function<void()> on_draining;
};

// Returns 0 after an orderly stop. Throws the start-up failures (bind policy, host, bind, TLS).
// A stop closes the listener and the connections waiting for a request, answers every request
// already read (within `stop_drain`; requests read from then on get a 503), and closes each
// connection after its answer.
int run_server(ApiOptions options, std::stop_token stop, const ApiServerSettings& settings = {});

}  // namespace tamrel
