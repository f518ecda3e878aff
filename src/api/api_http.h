// The API server's side of HTTP: the limits its requests are read within, the status and text
// of each refusal, its JSON answers and the transport policy its answers are sent under, and
// small helpers on request values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/http/http_message.h"
#include "foundation/http/http_request_reader.h"
#include "platform/net.h"
#include "platform/wait.h"

namespace tamrel {

// The head with its blank line.
inline constexpr std::size_t kApiMaxHeadBytes = 16384;
inline constexpr std::size_t kApiMaxTargetBytes = 8192;
inline constexpr std::size_t kApiMaxHeaderLines = 100;
inline constexpr std::uint64_t kApiMaxBodyBytes = 1048576;
inline constexpr std::size_t kApiMaxRequestBytes = kApiMaxHeadBytes + kApiMaxBodyBytes + 4;
// From the start of reading to the whole request; the handler adds it to its start time.
inline constexpr std::chrono::milliseconds kHttpRequestReadTimeout{15000};
inline constexpr std::size_t kApiMaxResponseBodyBytes = 4194304;
inline constexpr std::size_t kApiMaxResponseHeaderBytes = 16384;

// The strict reader within the API's limits.
HttpReadRules api_http_read_rules();

// One request as the API server reads it: the request, or the status and text of its refusal.
struct ApiHttpRead {
  std::optional<HttpRequest> request;
  int status = 400;
  std::string error;
  std::string target;  // of a refused request, when its request line could be read
};

// The paths whose answers are A2A's: the A2A edge, or in relay mode the relay's A2A route.
bool is_api_a2a_path(std::string_view path, bool relay_mode);
// A refusal on an A2A route, in the form its client reads: a single JSON-RPC request gets a
// JSON-RPC error with its own id, anything else the HTTP+JSON error form. The HTTP status stays
// the refusal's.
HttpResponse a2a_route_refusal(const HttpRequest& request, int status, int rpc_code,
                               std::string_view local_code, std::string_view message);
// The answer to a request the reader refused: in the A2A error form on an A2A path, which is
// what an A2A client reads, else the API's own.
HttpResponse api_read_refusal_response(const ApiHttpRead& read, bool relay_mode);

ApiHttpRead api_http_read(HttpReadResult result);
ApiHttpRead read_api_http_request(const platform::Socket& socket,
                                  std::chrono::steady_clock::time_point deadline,
                                  const platform::CancelEvent* stop);

// {"ok":"false","error":<message>} with the given status.
HttpResponse api_error_response(int status, std::string_view message);
// 429 with "Retry-After" up to the next minute, when the per-minute count starts again.
HttpResponse api_rate_limited_response(std::string_view message);
// Content type "application/json", no headers, the body unchanged.
HttpResponse api_json_response(int status, std::string body);
// One flat object whose values are all JSON strings, members in list order.
std::string flat_json_object(const std::vector<std::pair<std::string, std::string>>& pairs);
// The response's bytes, or those of the 500 policy answer when it breaks the transport policy.
// `keep_alive` is set to whether the bytes say "Connection: keep-alive" (never the policy
// answer's or an event stream's).
std::string http_response_wire_text(const HttpResponse& response);
std::string http_response_wire_text(const HttpResponse& response, bool& keep_alive);

// Trimmed; an optional sign, then digits, nothing after them, within the signed 64-bit range.
std::optional<std::int64_t> parse_int64_strict(std::string_view text);
std::string int64_to_string(std::int64_t value);
std::string strip_trailing_slashes(std::string text);
// "/a2a" gives "/"; "/a2a<rest>" gives "<rest>"; other paths are returned unchanged.
std::string strip_a2a_prefix(const std::string& path);

}  // namespace tamrel
