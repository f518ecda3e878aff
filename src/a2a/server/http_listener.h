// The plain HTTP/1.1 listener behind `tamrel a2a serve`: loopback IPv4 only, one request per
// connection read within fixed limits, answered by the A2A router, then closed.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "a2a/server/http_response.h"
#include "a2a/server/server_options.h"
#include "api/http_request.h"

namespace tamrel {

inline constexpr std::size_t kA2aMaxHeadBytes = 16384;
inline constexpr std::size_t kA2aMaxTargetBytes = 8192;
inline constexpr std::size_t kA2aMaxHeaderCount = 100;
inline constexpr std::size_t kA2aMaxBodyBytes = 8388608;
// Body, head and the blank line's four bytes.
inline constexpr std::size_t kA2aMaxRequestBytes = kA2aMaxBodyBytes + kA2aMaxHeadBytes + 4;
inline constexpr int kA2aSocketTimeoutMs = 100;
inline constexpr int kA2aAcceptSliceMs = 200;

// Serves on the calling thread until `stop` is signalled, then returns 0. Start-up failures
// (non-loopback or non-IPv4 host, state database, socket) and a failed accept throw
// std::runtime_error; everything that goes wrong with one connection ends only that connection.
int run_a2a_http_server(A2aServerOptions options, std::stop_token stop);

// Method and target are the first two words of the request line; the version is not checked.
// The target keeps its query.
HttpRequest parse_http_request(std::string_view raw);
// Lower-cased, trimmed names; trimmed values; a repeated name keeps its last value; lines
// without a colon or with an empty name are skipped.
std::map<std::string, std::string> parse_http_headers(std::string_view block);
std::string serialize_http_response(const HttpResponse& response);
void assign_optional_http_response(std::optional<HttpResponse>& target, HttpResponse&& answer);

}  // namespace tamrel
