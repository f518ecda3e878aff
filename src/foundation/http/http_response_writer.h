// The one HTTP/1.1 response writer of the servers: status line from the one table of reason
// phrases, the response's own framing headers ("Content-Length", "Connection: close"), and the
// timed send on a plain socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/http/http_message.h"
#include "platform/net.h"
#include "platform/wait.h"

namespace tamrel {

inline constexpr std::size_t kHttpResponseSendPieceBytes = 16384;
inline constexpr std::chrono::milliseconds kHttpResponseSendTimeout{15000};

// The content type trimmed (blank: "application/json"); the header map without the framing
// headers, which the writer adds itself; no Content-Length for an event stream.
// `keep_alive` says "Connection: keep-alive" in place of "close" (never for an event stream).
std::string format_http_response(const HttpResponse& response, bool keep_alive = false);
// Whether the client keeps its connection: an HTTP/1.1 request unless its Connection header
// names "close"; any other version (a lenient line without one too) only when it names
// "keep-alive" and not "close".
bool http_request_keeps_connection(const HttpRequest& request);
// The standard reason phrase; "Internal Server Error" for a status that has none.
std::string http_status_text(int status);

// Sends every byte in pieces within `timeout`; false with `error` set otherwise.
bool send_http_response(const platform::Socket& socket, std::string_view bytes, std::string& error,
                        const platform::CancelEvent* stop,
                        std::chrono::milliseconds timeout = kHttpResponseSendTimeout);

// How long a refused client may take to end its side, and how much of its request is read away.
inline constexpr std::chrono::milliseconds kHttpRefusalDrain{250};
inline constexpr std::size_t kHttpRefusalDrainBytes = 64 * 1024;

// Sends the refusal of a connection whose request was never read, then ends the connection in
// order: closing over the unread request would answer it with a reset, which can destroy the
// refusal before the client reads it. The socket is shut for sending and what the client sent is
// read away until it closes or kHttpRefusalDrain passes.
void send_http_refusal(const platform::Socket& socket, std::string_view bytes,
                       const platform::CancelEvent* stop, std::chrono::milliseconds send_timeout);

}  // namespace tamrel
