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

}  // namespace tamrel
