/*
 * Turns what the strict HTTP reader returns into the API's answers, and turns finished responses
 * into bytes for the wire. On the way in, a reader fault becomes a status and a text, and the path
 * the request was aimed at then decides whether the A2A form or the API's own JSON form carries
 * them. On the way out, the transport policy is checked before any byte is formatted, so a
 * response that breaks it is replaced whole by a fixed 500. The functions keep no state between
 * calls.
 */
#include "api/api_http.h"

#include <charconv>

#include "a2a/server/http_response.h"
#include "a2a/server/jsonrpc.h"
#include "a2a/server/protocol_text.h"
#include "foundation/api_credentials.h"
#include "foundation/http/http_response_writer.h"
#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

// The text points at a string literal, so a Refusal can be copied freely and owns nothing.
struct Refusal {
  int status;
  const char* error;
};

// The switch has no default, so a fault without a case of its own falls through to the final 500,
// as `none` does. Some faults share one text on purpose: a repeated Content-Length reads the same
// as any other repeated header.
Refusal api_refusal(HttpReadFault fault) {
  using Fault = HttpReadFault;
  switch (fault) {
    case Fault::head_incomplete:
      return {400, "HTTP request headers are incomplete"};
    case Fault::head_too_large:
      return {431, "HTTP request headers exceeded 16 KiB"};
    case Fault::request_line_missing:
      return {400, "HTTP request line is missing"};
    case Fault::request_line_invalid:
      return {400, "HTTP request line is invalid"};
    case Fault::method_or_target_invalid:
    case Fault::target_too_long:
      return {400, "HTTP method or request target is invalid"};
    case Fault::header_folded:
      return {400, "HTTP folded or empty header line is not accepted"};
    case Fault::header_malformed:
      return {400, "HTTP header line is malformed"};
    case Fault::header_invalid:
      return {400, "HTTP header name or value is invalid"};
    case Fault::too_many_headers:
      return {431, "HTTP request contained too many headers"};
    case Fault::header_repeated:
    case Fault::content_length_repeated:
      return {400, "duplicate HTTP headers are not accepted"};
    case Fault::host_missing:
      return {400, "HTTP/1.1 Host header is required"};
    case Fault::transfer_encoding:
      return {400, "Transfer-Encoding is not supported"};
    case Fault::content_length_invalid:
      return {400, "HTTP Content-Length is invalid"};
    case Fault::body_too_large:
      return {413, "HTTP request body exceeds 1 MiB"};
    case Fault::length_required:
      return {411, "Content-Length is required for this method"};
    case Fault::body_not_allowed:
      return {400, "request body is not accepted for this method"};
    case Fault::bytes_after_body:
      return {400, "HTTP request contains bytes beyond Content-Length"};
    case Fault::peer_closed:
      return {400, "peer closed the connection before the HTTP request was complete"};
    case Fault::request_too_large:
      return {413, "HTTP request exceeded the transport limit"};
    case Fault::deadline_passed:
      return {408, "HTTP request read timed out"};
    case Fault::stopped:
      return {408, "API server is stopping"};
    case Fault::receive_timed_out:
    case Fault::receive_failed:
      return {408, "HTTP socket read failed or timed out"};  // with the error number below
    case Fault::none:
      break;
  }
  return {500, "HTTP request could not be read"};
}

// The header total counts the content type's value plus, for each header, its name, its value and
// 4 bytes for ": " and the line end. A 16384-byte value under "X-Big" with "application/json"
// makes 16 + 5 + 16384 + 4 = 16409, which is over the limit. Control bytes are refused because a
// line break in a value would start a new header line.
bool breaks_transport_policy(const HttpResponse& response) {
  if (response.body.size() > kApiMaxResponseBodyBytes) return true;
  if (has_http_control_byte(response.content_type)) return true;
  std::size_t total = response.content_type.size();
  for (const auto& [name, value] : response.headers) {
    if (!is_http_token(name) || has_http_control_byte(value)) return true;
    total += name.size() + value.size() + 4;
    if (total > kApiMaxResponseHeaderBytes) return true;
  }
  return false;
}

}  // namespace

HttpReadRules api_http_read_rules() {
  HttpReadRules rules;
  // The API's limit includes the blank line's 4 bytes and the reader's does not, so the reader
  // gets 16380.
  rules.max_head_bytes = kApiMaxHeadBytes - 4;
  rules.max_target_bytes = kApiMaxTargetBytes;
  rules.max_header_count = kApiMaxHeaderLines;
  rules.max_body_bytes = kApiMaxBodyBytes;
  rules.max_request_bytes = kApiMaxRequestBytes;
  // Standard clients repeat list headers (the 0.3 SDK adds its own Accept to its caller's).
  rules.join_list_headers = true;
  return rules;
}

// Callers must test `request` first: on success the status keeps its default of 400 and the error
// stays empty. For the two receive faults the table's text is replaced by one with the system's
// error number, such as "recv failed: 104".
ApiHttpRead api_http_read(HttpReadResult result) {
  ApiHttpRead read;
  if (result.request) {
    read.request = std::move(result.request);
    return read;
  }
  const Refusal refusal = api_refusal(result.fault);
  read.target = std::move(result.refused_target);
  read.status = refusal.status;
  read.error = result.fault == HttpReadFault::receive_timed_out ||
                       result.fault == HttpReadFault::receive_failed
                   ? socket_error_text("recv", result.os_error)
                   : refusal.error;
  return read;
}

ApiHttpRead read_api_http_request(const platform::Socket& socket,
                                  std::chrono::steady_clock::time_point deadline,
                                  const platform::CancelEvent* stop) {
  return api_http_read(read_http_request(socket, deadline, stop, api_http_read_rules()));
}

// The prefixes end in a slash, so "/a2a/rpc" matches and "/a2ax" does not. In relay mode only the
// relay route counts, and "/a2a" itself is then an ordinary path.
bool is_api_a2a_path(std::string_view path, bool relay_mode) {
  if (relay_mode) return path == "/v1/relay/a2a" || path.starts_with("/v1/relay/a2a/");
  return path == "/.well-known/agent-card.json" || path == "/.well-known/agent.json" ||
         path == "/a2a" || path.starts_with("/a2a/");
}

HttpResponse a2a_route_refusal(const HttpRequest& request, int status, int rpc_code,
                               std::string_view local_code, std::string_view message) {
  // The body is parsed only to choose the form. A body that doesn't parse, or an array, gets the
  // HTTP+JSON error.
  const std::optional<nlohmann::json> body = parse_untrusted_json(request.body);
  if (body && body->is_object() && (body->contains("jsonrpc") || body->contains("method"))) {
    // The id is taken as text from the raw body and put into the answer as it stands, so it must
    // pass the check first; otherwise the answer carries null.
    const std::string id = jsonrpc_id_text(request.body);
    HttpResponse response = jsonrpc_error_response(is_valid_jsonrpc_id_text(id) ? id : "null",
                                                   rpc_code, message, local_code);
    // Set after the JSON-RPC answer is built, so that the refusal's status replaces the one it
    // came with.
    response.status = status;
    return response;
  }
  return a2a_http_error_response(status, local_code, message);
}

// When the request line could not be read the target is empty, which matches no A2A path, so the
// API's own form is used.
HttpResponse api_read_refusal_response(const ApiHttpRead& read, bool relay_mode) {
  if (is_api_a2a_path(read.target, relay_mode))
    return a2a_http_error_response(read.status, "TAMREL_HTTP_REQUEST_REFUSED", read.error);
  return api_error_response(read.status, read.error);
}

HttpResponse api_error_response(int status, std::string_view message) {
  return api_json_response(status,
                           flat_json_object({{"ok", "false"}, {"error", std::string(message)}}));
}

HttpResponse api_rate_limited_response(std::string_view message) {
  HttpResponse response = api_error_response(429, message);
  // Gives 1 to 60 and never 0: at second 45 of a minute it is 15, and exactly on the minute it is
  // 60.
  response.headers["Retry-After"] = std::to_string(60 - current_unix_seconds() % 60);
  return response;
}

HttpResponse api_json_response(int status, std::string body) {
  return json_http_response(status, std::move(body));
}

std::string flat_json_object(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "{";
  for (const auto& [name, value] : pairs) append_json_string_member(out, name, value);
  out += "}";
  return out;
}

// Starts from false, so the text says "Connection: close".
std::string http_response_wire_text(const HttpResponse& response) {
  bool keep_alive = false;
  return http_response_wire_text(response, keep_alive);
}

// `keep_alive` carries the caller's wish in and the outcome out, so the caller must read it again
// before reusing the connection. The 500 goes straight to the formatter without passing the policy
// check again.
std::string http_response_wire_text(const HttpResponse& response, bool& keep_alive) {
  if (breaks_transport_policy(response)) {
    keep_alive = false;
    return format_http_response(api_error_response(500, "response exceeded transport policy"));
  }
  if (to_lower_ascii(trim_ascii(response.content_type)) == "text/event-stream") keep_alive = false;
  return format_http_response(response, keep_alive);
}

std::optional<std::int64_t> parse_int64_strict(std::string_view text) {
  std::string trimmed = trim_ascii(std::string(text));
  // The first character is read below, so empty text has to leave here.
  if (trimmed.empty()) return std::nullopt;
  const char* begin = trimmed.data();
  const char* end = begin + trimmed.size();
  // std::from_chars accepts a minus but no plus, so the plus is skipped by hand. Without the
  // second check "+-1" would be read as -1.
  if (*begin == '+') {
    ++begin;
    if (begin == end || *begin == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [stop, ec] = std::from_chars(begin, end, value);
  // An overflow such as 9223372036854775808 sets `ec`; trailing text such as the x in "12x" leaves
  // `stop` short of the end.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string int64_to_string(std::int64_t value) {
  return std::to_string(value);
}

// Text made only of slashes becomes empty.
std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string strip_a2a_prefix(const std::string& path) {
  // Handled apart because cutting four characters from "/a2a" would leave an empty path.
  if (path == "/a2a") return "/";
  if (path.starts_with("/a2a")) return path.substr(4);
  return path;
}

}  // namespace tamrel
