// The API server's answers on the wire: status line, reason phrases, the transport policy,
// "Connection: close", the JSON error body of its own refusals and the timed send.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "a2a/server/http_response.h"
#include "platform/net.h"
#include "platform/wait.h"

namespace tamrel {

inline constexpr std::size_t kApiMaxResponseBodyBytes = 4194304;
inline constexpr std::size_t kApiMaxResponseHeaderBytes = 16384;
inline constexpr std::size_t kHttpResponseSendPieceBytes = 16384;
inline constexpr std::chrono::milliseconds kHttpResponseSendTimeout{15000};

// {"ok":"false","error":<message>} with the given status.
HttpResponse api_error_response(int status, std::string_view message);
// Content type "application/json", no headers, the body unchanged.
HttpResponse api_json_response(int status, std::string body);
// One flat object whose values are all JSON strings, members in list order.
std::string flat_json_object(const std::vector<std::pair<std::string, std::string>>& pairs);

// The response's bytes, or those of the 500 policy answer when it breaks the transport policy.
std::string http_response_wire_text(const HttpResponse& response);
std::string format_http_response(const HttpResponse& response);
// The standard reason phrase; "Internal Server Error" for a status that has none.
std::string http_status_text(int status);

// Sends every byte in pieces within `timeout`; false with `error` set otherwise.
bool send_http_response(const platform::Socket& socket, std::string_view bytes, std::string& error,
                        const platform::CancelEvent* stop,
                        std::chrono::milliseconds timeout = kHttpResponseSendTimeout);

}  // namespace tamrel
