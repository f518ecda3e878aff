// The API server's strict HTTP/1.1 request reader: one request per connection, no chunked
// bodies, no folded or duplicate headers, nothing beyond the declared body. Every refusal is
// a status and an English message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_request.h"
#include "platform/net.h"
#include "platform/wait.h"

namespace tamrel {

inline constexpr std::size_t kHttpReadChunkBytes = 4096;
inline constexpr std::size_t kHttpMaxHeadBytes = 16384;
inline constexpr std::size_t kHttpMaxTargetBytes = 8192;
inline constexpr std::size_t kHttpMaxHeaderLines = 100;
inline constexpr std::uint64_t kHttpMaxBodyBytes = 1048576;
inline constexpr std::size_t kHttpMaxRequestBytes = kHttpMaxHeadBytes + kHttpMaxBodyBytes + 4;
// From the start of reading to the whole request; the handler adds it to its start time.
inline constexpr std::chrono::milliseconds kHttpRequestReadTimeout{15000};

struct ParsedHttpRequestHead {
  HttpRequest request;
  std::size_t head_length = 0;  // bytes before the CR LF CR LF
  std::uint64_t content_length = 0;
};

struct HttpReadResult {
  std::optional<HttpRequest> request;
  int status = 400;
  std::string error;
};

// Parses the head of `bytes`; on failure returns nullopt with `error` set and `status` set to
// 431, 413 or 411 where those apply (other refusals leave it as given, 400 by the caller).
std::optional<ParsedHttpRequestHead> parse_http_request_head(std::string_view bytes, int& status,
                                                             std::string& error);

// Reads one request from a socket whose receive time-out is short (the server's 100 ms), so
// that `stop` (may be null) and `deadline` are seen between receives.
HttpReadResult read_http_request(const platform::Socket& socket,
                                 std::chrono::steady_clock::time_point deadline,
                                 const platform::CancelEvent* stop);

// Adds bytes that arrived (empty: the peer closed) to `buffer`; nullopt while the request is
// incomplete, else the request or the refusal. Every transport's reader runs on it.
std::optional<HttpReadResult> take_http_request_bytes(std::string& buffer, std::string_view chunk);

// The value of the header with this name (lower-cased for the lookup), or empty.
std::string request_header_value(const std::map<std::string, std::string>& headers,
                                 std::string_view name);
// Not empty, and every byte a visible ASCII character outside the separators.
bool is_http_token(std::string_view text);
// Trimmed; an optional sign, then digits, nothing after them, within the signed 64-bit range.
std::optional<std::int64_t> parse_int64_strict(std::string_view text);
std::string int64_to_string(std::int64_t value);
std::string strip_trailing_slashes(std::string text);
// "/a2a" gives "/"; "/a2a<rest>" gives "<rest>"; other paths are returned unchanged.
std::string strip_a2a_prefix(const std::string& path);
// "<operation> failed: <errno>".
std::string socket_error_text(std::string_view operation, int code);
// Control bytes as the wire rules count them: 0 to 8, 10 to 31 and 127 (a tab is allowed).
bool has_http_control_byte(std::string_view text);

}  // namespace tamrel
