// The one HTTP/1.1 request reader of the servers: one request per connection, read within the
// limits of a rule set. It is strict by default (no chunked bodies, no folded, malformed or
// repeated headers, nothing beyond the declared body); the leniencies the A2A listener keeps are
// options. A refusal is a fault; each server turns faults into its own answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http/http_message.h"
#include "platform/net.h"
#include "platform/wait.h"

namespace tamrel {

inline constexpr std::size_t kHttpReadChunkBytes = 4096;

struct HttpReadRules {
  // Bytes of the head before its blank line.
  std::size_t max_head_bytes = 16384;
  // The request target with its query.
  std::size_t max_target_bytes = 8192;
  std::size_t max_header_count = 100;
  std::uint64_t max_body_bytes = 1048576;
  // Everything buffered for one request.
  std::size_t max_request_bytes = 16384 + 1048576 + 4;

  // The leniencies, all off for the strict reader. The version, Content-Length and
  // Transfer-Encoding are checked whatever these say: ambiguous framing is refused.
  //
  // Any method and target words; the version may be left out and words after it are ignored.
  bool loose_request_line = false;
  // Lines end at CR LF only; lines without a colon or a name are skipped; names are trimmed;
  // values may hold any byte; a repeated name keeps its last value (never Content-Length or
  // Transfer-Encoding), or is joined or refused as `join_list_headers` says, and headers are
  // counted by distinct name.
  bool loose_header_lines = false;
  // A blank Content-Length means no body, and its number is checked before its size.
  bool loose_content_length = false;
  // No Host needed on HTTP/1.1, no Content-Length needed on POST, PUT and PATCH, and a body
  // allowed on GET and HEAD.
  bool loose_method_rules = false;
  // Bytes after the declared body are dropped rather than refused.
  bool drop_bytes_after_body = false;
  // Exactly one Host header, whatever the other leniencies say: a server that trusts the Host
  // cannot pick one of two, nor judge none.
  bool exactly_one_host = false;
  // A repeated list header (Accept, for one) is joined with ", " as one header; a repeat of a
  // header that must be single is still refused (`is_single_http_header`).
  bool join_list_headers = false;
};

enum class HttpReadFault {
  none,
  head_incomplete,
  head_too_large,
  request_line_missing,
  request_line_invalid,  // word count or version
  method_or_target_invalid,
  target_too_long,
  header_folded,
  header_malformed,
  header_invalid,
  too_many_headers,
  header_repeated,
  content_length_repeated,  // the one repetition the loose header lines refuse
  host_missing,
  transfer_encoding,
  content_length_invalid,
  body_too_large,
  length_required,
  body_not_allowed,
  bytes_after_body,
  peer_closed,
  request_too_large,
  deadline_passed,
  receive_timed_out,
  receive_failed,
  stopped,
};

struct ParsedHttpRequestHead {
  HttpRequest request;          // without its body
  std::size_t head_length = 0;  // bytes before the CR LF CR LF
  std::uint64_t content_length = 0;
};

struct HttpReadResult {
  std::optional<HttpRequest> request;
  HttpReadFault fault = HttpReadFault::none;
  int os_error = 0;  // of the failed receive
  // Of a refused head whose request line could be read (without its query): where the refusal
  // goes, so that it can be answered in that route's form.
  std::string refused_target;
};

// What a reader keeps between the pieces of one request.
struct HttpReadState {
  std::string buffer;
  std::optional<ParsedHttpRequestHead> head;
};

// Parses the head of `bytes` (which must hold its blank line); nullopt with `fault` set on a
// refusal.
std::optional<ParsedHttpRequestHead> parse_http_request_head(std::string_view bytes,
                                                             const HttpReadRules& rules,
                                                             HttpReadFault& fault);

// Adds bytes that arrived (empty: the peer closed); nullopt while the request is incomplete,
// else the request or the refusal. Every transport's reader runs on it.
std::optional<HttpReadResult> take_http_request_bytes(HttpReadState& state, std::string_view chunk,
                                                      const HttpReadRules& rules);

// Reads one request from a socket whose receive time-out is short (the servers' 100 ms), so
// that `stop` (may be null) and the deadlines are seen between receives: `head_deadline` until
// the head is complete, `deadline` for the whole request. A client that trickles bytes is cut
// off at them however often it sends.
HttpReadResult read_http_request(const platform::Socket& socket,
                                 std::chrono::steady_clock::time_point deadline,
                                 const platform::CancelEvent* stop, const HttpReadRules& rules,
                                 std::chrono::steady_clock::time_point head_deadline =
                                     std::chrono::steady_clock::time_point::max());

// What a server says to a repeat of a header that must be single.
inline constexpr std::string_view kRepeatedHeaderRefusal =
    "duplicate HTTP headers are not accepted";

// Headers whose repetition cannot be joined: the framing, the host, credentials, what says how
// the body or the caller is read, and Tamrel's own. `lower_name` is lower-cased.
bool is_single_http_header(std::string_view lower_name);

// Not empty, and every byte a visible ASCII character outside the separators.
bool is_http_token(std::string_view text);
// Control bytes as the wire rules count them: 0 to 8, 10 to 31 and 127 (a tab is allowed).
bool has_http_control_byte(std::string_view text);
// "<operation> failed: <errno>".
std::string socket_error_text(std::string_view operation, int code);

}  // namespace tamrel
