/*
 * Turns the bytes of a connection into one HTTP request or one fault. read_http_request loops over
 * receives, checking the stop event and the deadlines between them, and hands each chunk to
 * take_http_request_bytes. That function gathers chunks in the caller's HttpReadState until the
 * blank line is there, has parse_http_request_head check the head once, then waits for the
 * declared body length. The rule set picks strict or loose handling along the way. The order of
 * the checks decides which fault is reported when a request breaks several rules at once.
 */
#include "foundation/http/http_request_reader.h"

#include <limits>
#include <vector>

#include "foundation/text.h"

namespace tamrel {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// A run of blanks counts as one separator, so no word is ever empty. The words are views into
// `line` and live no longer than its bytes.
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

// Strict lines end at a line feed, with a carriage return before it dropped; loose lines end at
// CR LF only.
std::vector<std::string_view> split_head_lines(std::string_view head, bool crlf_only) {
  const std::string_view end_mark = crlf_only ? "\r\n" : "\n";
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = head.find(end_mark, start);
    std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!crlf_only && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The last piece is added even when it is empty, so the result has at least one line and the
    // parser may read lines[0] unchecked.
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + end_mark.size();
  }
  return lines;
}

bool is_upper_word(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

bool is_known_version(std::string_view word) {
  return word == "HTTP/1.1" || word == "HTTP/1.0";
}

// The target word of the request line (without its query), or empty when the line has none.
std::string request_line_target(std::string_view bytes) {
  // Without a line feed, find gives npos and substr takes all the bytes. The target must start
  // with a slash: "GET /x?k=1 HTTP/1.1" gives "/x", while "GET x HTTP/1.1" gives nothing.
  const std::vector<std::string_view> words = split_words(bytes.substr(0, bytes.find('\n')));
  if (words.size() < 2 || !words[1].starts_with('/')) return {};
  return std::string(words[1].substr(0, words[1].find('?')));
}

bool is_framing_header(std::string_view name) {
  return name == "content-length" || name == "transfer-encoding";
}

std::optional<ParsedHttpRequestHead> refuse(HttpReadFault& fault, HttpReadFault why) {
  fault = why;
  return std::nullopt;
}

// Strict: digits from the start of the value; too many or too large is "too large" even with
// other bytes after them, and those bytes make it invalid.
HttpReadFault strict_content_length(std::string_view text, std::uint64_t max,
                                    std::uint64_t& length) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  bool overflow = false;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
    // Tests before multiplying, so value never wraps. The largest 64-bit number ends in 1615: with
    // value 1844674407370955161 a next digit of 5 still fits, and 6 overflows. Scanning goes on
    // after an overflow.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
    ++digits;
  }
  // Size comes before form here: with a limit of 1048576, "2000000x" is too large, while "20x"
  // passes this line and is invalid on the next.
  if (overflow || (digits > 0 && value > max)) return HttpReadFault::body_too_large;
  if (digits == 0 || digits != text.size()) return HttpReadFault::content_length_invalid;
  length = value;
  return HttpReadFault::none;
}

// Loose: blank is 0; otherwise every byte a digit within 64 bits, then the size.
HttpReadFault loose_content_length(std::string_view text, std::uint64_t max,
                                   std::uint64_t& length) {
  std::uint64_t value = 0;
  for (char c : text) {
    // Form comes before size, the reverse of the strict reader: "2000000x" is invalid at its last
    // byte, before the limit is looked at. A number beyond 64 bits also counts as invalid, not as
    // too large.
    if (c < '0' || c > '9') return HttpReadFault::content_length_invalid;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return HttpReadFault::content_length_invalid;
    value = value * 10 + digit;
  }
  if (value > max) return HttpReadFault::body_too_large;
  length = value;
  return HttpReadFault::none;
}

}  // namespace

bool has_http_control_byte(std::string_view text) {
  for (char ch : text) {
    // The cast matters where char is signed: byte 128 would be negative there and pass the test
    // for 8 or less. As unsigned, bytes from 128 up are not control bytes.
    auto c = static_cast<unsigned char>(ch);
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return true;
  }
  return false;
}

bool is_single_http_header(std::string_view lower_name) {
  static constexpr std::string_view kSingle[] = {"host",
                                                 "authorization",
                                                 "proxy-authorization",
                                                 "content-length",
                                                 "transfer-encoding",
                                                 "content-type",
                                                 "a2a-version",
                                                 "cookie",
                                                 "forwarded",
                                                 "x-forwarded-for",
                                                 "x-forwarded-host",
                                                 "x-forwarded-port",
                                                 "x-forwarded-proto",
                                                 "x-real-ip"};
  for (std::string_view name : kSingle)
    if (lower_name == name) return true;
  // The hyphen is part of the prefix, so "x-tamrel-request-id" must be single but a header named
  // just "x-tamrel" may be joined.
  return lower_name.starts_with("x-tamrel-");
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

std::string socket_error_text(std::string_view operation, int code) {
  return std::string(operation) + " failed: " + std::to_string(code);
}

std::optional<ParsedHttpRequestHead> parse_http_request_head(std::string_view bytes,
                                                             const HttpReadRules& rules,
                                                             HttpReadFault& fault) {
  using Fault = HttpReadFault;
  const std::size_t head_end = bytes.size() < 4 ? std::string_view::npos : bytes.find(kHeadEnd);
  if (head_end == std::string_view::npos) return refuse(fault, Fault::head_incomplete);
  if (head_end > rules.max_head_bytes) return refuse(fault, Fault::head_too_large);
  const std::string_view head = bytes.substr(0, head_end);
  // Bytes that begin with the blank line itself give a head of length 0. It is refused here,
  // before any line is split.
  if (head.empty()) return refuse(fault, Fault::request_line_missing);
  const std::vector<std::string_view> lines = split_head_lines(head, rules.loose_header_lines);

  const std::vector<std::string_view> words = split_words(lines[0]);
  const std::string_view version = words.size() >= 3 ? words[2] : std::string_view();
  // Loose lines pass with two words, leaving the version empty, or with more if the third is a
  // known version. Strict lines need exactly three, so "GET /x HTTP/1.1 more" passes only the
  // loose form.
  const bool line_shaped =
      rules.loose_request_line
          ? words.size() >= 2 && (words.size() == 2 || is_known_version(version))
          : words.size() == 3 && is_known_version(version);
  if (!line_shaped) return refuse(fault, Fault::request_line_invalid);
  std::string_view target = words[1];
  // target[0] is in range because split_words yields no empty word.
  if (!rules.loose_request_line &&
      (!is_upper_word(words[0]) || target[0] != '/' || has_http_control_byte(target)))
    return refuse(fault, Fault::method_or_target_invalid);
  // Measured while the query is still attached, so the limit covers both parts.
  if (target.size() > rules.max_target_bytes) return refuse(fault, Fault::target_too_long);

  ParsedHttpRequestHead parsed;
  HttpRequest& request = parsed.request;
  request.method = std::string(words[0]);
  request.version = std::string(version);
  // The query is copied before target is narrowed to the path. Only the first question mark
  // splits: "/a?x=1?y" gives the path "/a" and the query "x=1?y".
  if (std::size_t question = target.find('?'); question != std::string_view::npos) {
    request.query = std::string(target.substr(question + 1));
    target = target.substr(0, question);
  }
  request.target = std::string(target);

  std::size_t header_lines = 0;
  // The loose lines note their first repetition here instead of returning at once, so the header
  // count is judged first, after the loop.
  Fault repeated = Fault::none;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (rules.loose_header_lines) {
      if (colon == std::string_view::npos) continue;
      std::string name = to_lower_ascii(std::string(trimmed_view(line.substr(0, colon))));
      if (name.empty()) continue;
      const auto seen = request.headers.find(name);
      std::string value(trimmed_view(line.substr(colon + 1)));
      if (seen == request.headers.end()) {
        request.headers.emplace(std::move(name), std::move(value));
        continue;
      }
      // Framing headers are caught even though loose lines otherwise overwrite. If a blank
      // Transfer-Encoding could replace "chunked", the later test for a non-empty value would see
      // nothing and let the request through.
      if (repeated == Fault::none) {
        if (is_framing_header(name)) {
          repeated =
              name == "content-length" ? Fault::content_length_repeated : Fault::transfer_encoding;
        } else if ((rules.exactly_one_host && name == "host") ||
                   (rules.join_list_headers && is_single_http_header(name))) {
          repeated = Fault::header_repeated;
        }
      }
      // Without joining, the last value wins, even a blank one. With joining, an empty stored
      // value is replaced and a blank newcomer adds nothing, so "", "b", "" ends as "b" with no
      // stray commas.
      if (!rules.join_list_headers || seen->second.empty()) {
        seen->second = std::move(value);
      } else if (!value.empty()) {
        seen->second += ", " + value;
      }
      continue;
    }
    // An empty line can turn up inside the head because strict lines also end at a bare line feed,
    // as in "A: 1\n\nB: 2". Testing for it first also keeps line[0] in range.
    if (line.empty() || line[0] == ' ' || line[0] == '\t')
      return refuse(fault, Fault::header_folded);
    if (colon == std::string_view::npos || colon == 0)
      return refuse(fault, Fault::header_malformed);
    // The name is not trimmed, so "Host : h" keeps its blank and fails the token check below.
    std::string name = to_lower_ascii(std::string(line.substr(0, colon)));
    std::string value = trim_ascii(std::string(line.substr(colon + 1)));
    if (!is_http_token(name) || has_http_control_byte(value))
      return refuse(fault, Fault::header_invalid);
    // Counts lines, repeats included, before they are merged: with a limit of 100 the 101st line
    // is refused.
    if (++header_lines > rules.max_header_count) return refuse(fault, Fault::too_many_headers);
    // emplace may consume both strings even when the name is already present. The code below
    // therefore reads the name from the map and trims the value from the line again.
    auto [header, added] = request.headers.emplace(std::move(name), std::move(value));
    if (!added) {
      if (!rules.join_list_headers || is_single_http_header(header->first))
        return refuse(fault, Fault::header_repeated);
      const std::string more = trim_ascii(std::string(line.substr(colon + 1)));
      if (header->second.empty()) {
        header->second = more;
      } else if (!more.empty()) {
        header->second += ", " + more;
      }
    }
  }
  if (rules.loose_header_lines && request.headers.size() > rules.max_header_count)
    return refuse(fault, Fault::too_many_headers);
  if (repeated != Fault::none) return refuse(fault, repeated);

  // Presence is enough here, so a blank Host passes. The next test still refuses a blank one on
  // HTTP/1.1 unless the method rules are loose.
  if (rules.exactly_one_host && !request.headers.contains("host"))
    return refuse(fault, Fault::host_missing);
  const bool method_rules = !rules.loose_method_rules;
  if (method_rules && version == "HTTP/1.1" &&
      request_header_value(request.headers, "host").empty())
    return refuse(fault, Fault::host_missing);
  // Any non-blank value is refused, whatever coding it names, since the body is measured by
  // Content-Length alone.
  if (!request_header_value(request.headers, "transfer-encoding").empty())
    return refuse(fault, Fault::transfer_encoding);

  const std::string length_text = request_header_value(request.headers, "content-length");
  // The loose parser also runs when the header is absent, reading the empty text as 0. The strict
  // one is skipped for a blank value, so a blank length on POST falls through to the
  // length_required branch.
  if (rules.loose_content_length || !length_text.empty()) {
    const Fault length_fault =
        rules.loose_content_length
            ? loose_content_length(length_text, rules.max_body_bytes, parsed.content_length)
            : strict_content_length(length_text, rules.max_body_bytes, parsed.content_length);
    if (length_fault != Fault::none) return refuse(fault, length_fault);
  } else if (method_rules &&
             (request.method == "POST" || request.method == "PUT" || request.method == "PATCH")) {
    return refuse(fault, Fault::length_required);
  }
  // An explicit "Content-Length: 0" on GET is accepted.
  if (method_rules && (request.method == "GET" || request.method == "HEAD") &&
      parsed.content_length != 0)
    return refuse(fault, Fault::body_not_allowed);

  parsed.head_length = head_end;
  return parsed;
}

std::optional<HttpReadResult> take_http_request_bytes(HttpReadState& state, std::string_view chunk,
                                                      const HttpReadRules& rules) {
  HttpReadResult result;
  // Works on the shared result by reference, so a refused_target set before the call is returned
  // along with the fault.
  auto fail = [&result](HttpReadFault fault) {
    result.fault = fault;
    return result;
  };
  std::string& buffer = state.buffer;
  if (chunk.empty()) return fail(HttpReadFault::peer_closed);
  // Checked before the append, so the buffer never grows past the limit.
  if (buffer.size() + chunk.size() > rules.max_request_bytes)
    return fail(HttpReadFault::request_too_large);
  buffer.append(chunk);
  if (!state.head) {
    if (buffer.find(kHeadEnd) == std::string::npos) {
      // Up to three bytes of the blank line may already be here, so a head of exactly the
      // limit is not refused for the way the peer's writes were cut.
      if (buffer.size() > rules.max_head_bytes + kHeadEnd.size() - 1)
        return fail(HttpReadFault::head_too_large);
      return std::nullopt;
    }
    // The head no longer changes once its blank line is here, so it is parsed once.
    HttpReadFault fault = HttpReadFault::none;
    state.head = parse_http_request_head(buffer, rules, fault);
    if (!state.head) {
      // Read from the raw buffer because a refused parse returns no request to take the target
      // from.
      result.refused_target = request_line_target(buffer);
      return fail(fault);
    }
  }
  // For a head of 50 bytes and a declared length of 4, the body starts at 54 and the request is
  // complete at 58 buffered bytes.
  const std::size_t body_start = state.head->head_length + kHeadEnd.size();
  const std::size_t size = body_start + static_cast<std::size_t>(state.head->content_length);
  if (buffer.size() > size) {
    if (!rules.drop_bytes_after_body) return fail(HttpReadFault::bytes_after_body);
    buffer.resize(size);
  }
  if (buffer.size() < size) return std::nullopt;
  // Moves the request out of the state, which therefore serves one request and must not be fed
  // again after this.
  result.request = std::move(state.head->request);
  result.request->body = buffer.substr(body_start);
  return result;
}

HttpReadResult read_http_request(const platform::Socket& socket,
                                 std::chrono::steady_clock::time_point request_deadline,
                                 const platform::CancelEvent* stop, const HttpReadRules& rules,
                                 std::chrono::steady_clock::time_point head_deadline) {
  using Clock = std::chrono::steady_clock;
  auto fail = [](HttpReadFault fault, int os_error = 0) {
    HttpReadResult result;
    result.fault = fault;
    result.os_error = os_error;
    return result;
  };
  auto stopped = [stop] { return stop != nullptr && stop->is_set(); };
  HttpReadState state;
  char chunk[kHttpReadChunkBytes];
  for (;;) {
    // Worked out anew on each pass: once the head is parsed, the head deadline no longer applies
    // and only the request deadline remains.
    const Clock::time_point deadline =
        state.head ? request_deadline : std::min(request_deadline, head_deadline);
    if (stopped()) return fail(HttpReadFault::stopped);
    if (Clock::now() >= deadline) return fail(HttpReadFault::deadline_passed);
    platform::SocketIo io = platform::socket_receive(socket, chunk, sizeof chunk);
    if (io.count < 0) {
      const bool timed_out = platform::is_retryable_socket_error(io.error);
      // A receive that timed out before the deadline is just a chance to look at the stop event
      // again, not a failure.
      if (timed_out && Clock::now() < deadline) continue;
      // A stop may be what broke the receive, so it is asked about before the socket error is
      // reported.
      if (stopped()) return fail(HttpReadFault::stopped);
      return fail(timed_out ? HttpReadFault::receive_timed_out : HttpReadFault::receive_failed,
                  io.error);
    }
    // Checked after a successful receive too, so bytes that complete the request after the
    // deadline do not rescue it.
    if (Clock::now() >= deadline) return fail(HttpReadFault::deadline_passed);
    // A count of 0 makes an empty chunk, which take_http_request_bytes reports as peer_closed.
    if (std::optional<HttpReadResult> done = take_http_request_bytes(
            state, std::string_view(chunk, static_cast<std::size_t>(io.count)), rules))
      return std::move(*done);
  }
}

}  // namespace tamrel
