// The plain HTTP/1.1 listener behind `tamrel a2a serve`: loopback IPv4 only, connections served
// by a bounded pool of workers, each request read within fixed limits and deadlines and answered
// by the A2A router; a connection is kept by HTTP/1.1's rule (HTTP/1.1 unless the client says
// close, HTTP/1.0 only when it asks for keep-alive).
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>

#include "a2a/server/http_response.h"
#include "a2a/server/server_options.h"
#include "foundation/http/http_request_reader.h"

namespace tamrel {

inline constexpr std::size_t kA2aMaxHeadBytes = 16384;
inline constexpr std::size_t kA2aMaxTargetBytes = 8192;
inline constexpr std::size_t kA2aMaxHeaderCount = 100;
inline constexpr std::size_t kA2aMaxBodyBytes = 8388608;
// Body, head and the blank line's four bytes.
inline constexpr std::size_t kA2aMaxRequestBytes = kA2aMaxBodyBytes + kA2aMaxHeadBytes + 4;
inline constexpr int kA2aSocketTimeoutMs = 100;
inline constexpr int kA2aAcceptSliceMs = 200;
// A busy answer goes to a connection nobody reads from yet: it fits the socket's buffer at once.
inline constexpr std::chrono::milliseconds kA2aRefusalSendTimeout{1000};

// Serves on the calling thread until `stop` is signalled, then returns 0. Start-up failures
// (non-loopback or non-IPv4 host, state database, socket) and a failed accept throw
// std::runtime_error; everything that goes wrong with one connection ends only that connection.
int run_a2a_http_server(A2aServerOptions options, std::stop_token stop);

// The shared reader within the listener's limits and with its leniencies: a request line of a
// method and a target alone, loose header lines, a blank Content-Length, no method rules, and
// bytes after the body dropped.
HttpReadRules a2a_http_read_rules();
// The listener's answer to a refused read.
HttpResponse a2a_http_read_refusal(const HttpReadResult& result);

}  // namespace tamrel
