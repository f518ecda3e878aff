/*
 * Turns bytes from a connected socket into one checked HTTP request, or into a status and error
 * text for the reply. The receive loop passes each chunk to an accumulator that appends it to a
 * buffer owned by the loop, waits for the blank line ending the head, parses the head, and then
 * waits until the body has exactly its declared length. Neither the accumulator nor the parser
 * touches the socket, so both work on plain bytes. The head is parsed again on each chunk that
 * arrives while the body is still incomplete, so parsing must not change the buffer.
 */
#include "api/http_request_reader.h"

#include <charconv>
#include <limits>
#include <vector>

#include "foundation/text.h"

namespace tamrel {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Runs of whitespace count as one separator and no empty word is stored, so a blank line gives an
// empty list.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Splits at LF and drops one CR before it, so "a\r\nb" gives "a" and "b". The last piece is stored
// even without a line end, so the result has at least one entry and lines[0] can be read without a
// check.
std::vector<std::string_view> split_head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = head.find('\n', start);
    std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_upper_word(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// Sets only the text. A caller that needs a status other than the preset one must assign it before
// returning through here.
std::optional<ParsedHttpRequestHead> refuse(std::string& error, const char* message) {
  error = message;
  return std::nullopt;
}

}  // namespace

// Tab (9) is let through, and so are bytes above 127. The cast matters where char is signed: such
// bytes would otherwise be negative and pass the c <= 8 test.
bool has_http_control_byte(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return true;
  }
  return false;
}

bool is_http_token(std::string_view text) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  if (text.empty()) return false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) return false;
    if (kSeparators.find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// Writes status only for 431, 413 and 411, so the caller must preset the code for all other
// refusals. The bytes may run past the head; what follows the blank line is ignored here.
std::optional<ParsedHttpRequestHead> parse_http_request_head(std::string_view bytes, int& status,
                                                             std::string& error) {
  std::size_t head_end = bytes.size() < 4 ? std::string_view::npos : bytes.find(kHeadEnd);
  if (head_end == std::string_view::npos)
    return refuse(error, "HTTP request headers are incomplete");
  if (head_end + 4 > kHttpMaxHeadBytes) {
    status = 431;
    return refuse(error, "HTTP request headers exceeded 16 KiB");
  }
  std::string_view head = bytes.substr(0, head_end);
  if (head.empty()) return refuse(error, "HTTP request line is missing");
  std::vector<std::string_view> lines = split_head_lines(head);

  std::vector<std::string_view> words = split_words(lines[0]);
  if (words.size() != 3 || (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0"))
    return refuse(error, "HTTP request line is invalid");
  std::string_view target = words[1];
  if (!is_upper_word(words[0]) || target.empty() || target[0] != '/' ||
      target.size() > kHttpMaxTargetBytes || has_http_control_byte(target))
    return refuse(error, "HTTP method or request target is invalid");

  ParsedHttpRequestHead parsed;
  HttpRequest& request = parsed.request;
  request.method = std::string(words[0]);
  // Only the first "?" splits: "/a?b=1?c" gives target "/a" and query "b=1?c". The size limit
  // above was applied before the split, so it covers path and query together.
  std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    request.query = std::string(target.substr(question + 1));
    target = target.substr(0, question);
  }
  request.target = std::string(target);

  std::size_t header_lines = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A blank line can still turn up inside the head, because two bare LFs split into lines but do
    // not match kHeadEnd.
    if (line.empty() || line[0] == ' ' || line[0] == '\t')
      return refuse(error, "HTTP folded or empty header line is not accepted");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return refuse(error, "HTTP header line is malformed");
    std::string name = to_lower_ascii(std::string(line.substr(0, colon)));
    std::string value = trim_ascii(std::string(line.substr(colon + 1)));
    // The name is not trimmed, so "Host : x" is refused for the space before the colon.
    if (!is_http_token(name) || has_http_control_byte(value))
      return refuse(error, "HTTP header name or value is invalid");
    if (++header_lines > kHttpMaxHeaderLines) {
      status = 431;
      return refuse(error, "HTTP request contained too many headers");
    }
    // emplace keeps the first entry and reports false for a repeat. Names are already lower-cased,
    // so "Host" and "HOST" collide.
    if (!request.headers.emplace(std::move(name), std::move(value)).second)
      return refuse(error, "duplicate HTTP headers are not accepted");
  }

  if (words[2] == "HTTP/1.1" && request_header_value(request.headers, "host").empty())
    return refuse(error, "HTTP/1.1 Host header is required");
  if (!request_header_value(request.headers, "transfer-encoding").empty())
    return refuse(error, "Transfer-Encoding is not supported");

  std::string length_text = request_header_value(request.headers, "content-length");
  if (!length_text.empty()) {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    bool overflow = false;
    while (digits < length_text.size() && length_text[digits] >= '0' &&
           length_text[digits] <= '9') {
      std::uint64_t digit = static_cast<std::uint64_t>(length_text[digits] - '0');
      // Tests before multiplying, so value cannot wrap. With value 1844674407370955161, digit 5
      // still fits the 64-bit maximum, while digit 6 sets overflow. Scanning goes on afterwards so
      // that digits still counts the whole run.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
      ++digits;
    }
    // Size is judged before syntax: an oversized number followed by junk gets 413, while "12x"
    // falls through to the invalid-length refusal.
    if (overflow || (digits > 0 && value > kHttpMaxBodyBytes)) {
      status = 413;
      return refuse(error, "HTTP request body exceeds 1 MiB");
    }
    if (digits == 0 || digits != length_text.size())
      return refuse(error, "HTTP Content-Length is invalid");
    parsed.content_length = value;
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    status = 411;
    return refuse(error, "Content-Length is required for this method");
  }
  // An explicit Content-Length of 0 is accepted for these methods.
  if ((request.method == "GET" || request.method == "HEAD") && parsed.content_length != 0)
    return refuse(error, "request body is not accepted for this method");

  // Excludes the four bytes of the blank-line marker; callers add 4 to reach the body.
  parsed.head_length = head_end;
  return parsed;
}

// The deadline covers the whole request, not each receive, so a peer sending slowly does not
// extend it. A null stop means the read cannot be cancelled.
HttpReadResult read_http_request(const platform::Socket& socket,
                                 std::chrono::steady_clock::time_point deadline,
                                 const platform::CancelEvent* stop) {
  HttpReadResult result;
  auto fail = [&result](int status, std::string error) {
    result.status = status;
    result.error = std::move(error);
    return result;
  };
  auto stopped = [stop] { return stop != nullptr && stop->is_set(); };
  std::string buffer;
  char chunk[kHttpReadChunkBytes];
  for (;;) {
    if (stopped()) return fail(408, "API server is stopping");
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(408, "HTTP request read timed out");
    platform::SocketIo io = platform::socket_receive(socket, chunk, sizeof chunk);
    if (io.count < 0) {
      // A retryable error goes back to the top of the loop, where stop and deadline are tested
      // again before the next receive.
      if (platform::is_retryable_socket_error(io.error) &&
          std::chrono::steady_clock::now() < deadline)
        continue;
      if (stopped()) return fail(408, "API server is stopping");
      std::string text = socket_error_text("recv", io.error);
      return fail(408, text.empty() ? "HTTP socket read failed or timed out" : text);
    }
    // Time may have run out during the receive, so bytes that arrive late are dropped even if they
    // would complete the request.
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(408, "HTTP request read timed out");
    if (std::optional<HttpReadResult> done = take_http_request_bytes(
            buffer, std::string_view(chunk, static_cast<std::size_t>(io.count))))
      return std::move(*done);
  }
}

// Returns nullopt while more bytes are needed, otherwise a finished request or a failure. The
// caller must pass the same buffer for each chunk of one request. An empty chunk means the peer
// has closed, which is how a receive count of 0 ends the loop.
std::optional<HttpReadResult> take_http_request_bytes(std::string& buffer, std::string_view chunk) {
  HttpReadResult result;
  auto fail = [&result](int status, std::string error) {
    result.status = status;
    result.error = std::move(error);
    return result;
  };
  if (chunk.empty())
    return fail(400, "peer closed the connection before the HTTP request was complete");
  // Checked before the append, so the buffer never grows past the limit.
  if (buffer.size() + chunk.size() > kHttpMaxRequestBytes)
    return fail(413, "HTTP request exceeded the transport limit");
  buffer.append(chunk);
  // Searches the whole buffer rather than the new chunk, since the marker may be split across two
  // chunks.
  if (buffer.find(kHeadEnd) == std::string::npos) {
    if (buffer.size() > kHttpMaxHeadBytes) return fail(431, "HTTP request headers exceeded 16 KiB");
    return std::nullopt;
  }
  int status = 400;
  std::string error;
  std::optional<ParsedHttpRequestHead> parsed = parse_http_request_head(buffer, status, error);
  if (!parsed) return fail(status, error);
  // Counts the marker and the body received so far. It is at least 4 because the marker was found,
  // so rest - 4 cannot wrap. With head_length 40 and Content-Length 5, the request is complete at
  // 49 bytes (rest 9); a 50th byte is refused, so a second request sent early is not kept for
  // later.
  std::size_t rest = buffer.size() - parsed->head_length;
  if (parsed->content_length < rest - 4)
    return fail(400, "HTTP request contains bytes beyond Content-Length");
  if (rest != parsed->content_length + 4) return std::nullopt;
  parsed->request.body = buffer.substr(parsed->head_length + 4);
  result.request = std::move(parsed->request);
  return result;
}

// Lower-cases the name to match the stored keys. An absent header and one with an empty value both
// give an empty string.
std::string request_header_value(const std::map<std::string, std::string>& headers,
                                 std::string_view name) {
  auto found = headers.find(to_lower_ascii(std::string(name)));
  return found == headers.end() ? std::string() : found->second;
}

std::optional<std::int64_t> parse_int64_strict(std::string_view text) {
  std::string trimmed = trim_ascii(std::string(text));
  if (trimmed.empty()) return std::nullopt;
  const char* begin = trimmed.data();
  const char* end = begin + trimmed.size();
  // std::from_chars does not take a leading plus, so it is skipped by hand. The following minus
  // test keeps "+-5" from being read as -5.
  if (*begin == '+') {
    ++begin;
    if (begin == end || *begin == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [stop, ec] = std::from_chars(begin, end, value);
  // Refuses out-of-range values and leftover text: " +7 " gives 7, "12x" gives nullopt.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string int64_to_string(std::int64_t value) {
  return std::to_string(value);
}

// Removes the whole run of slashes, so "/" becomes an empty string.
std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The bare prefix maps to "/" so that the result is not empty. "/a2a/x" becomes "/x", and a path
// without the prefix comes back unchanged.
std::string strip_a2a_prefix(const std::string& path) {
  if (path == "/a2a") return "/";
  if (path.starts_with("/a2a")) return path.substr(4);
  return path;
}

std::string socket_error_text(std::string_view operation, int code) {
  return std::string(operation) + " failed: " + std::to_string(code);
}

}  // namespace tamrel
