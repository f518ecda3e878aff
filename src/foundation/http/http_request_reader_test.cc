/*
 * Checks the request reader without sockets, by feeding byte strings to take_http_request_bytes
 * under a strict and a loose rule set. Tables pin the fault each rule set gives for the same bytes
 * and how repeated headers are joined, replaced or refused. Further tests probe the exact size
 * limits and compare randomly altered requests read whole and in pieces. The feed helper ties
 * these together: it plays the peer, sending the pieces in order and then closing.
 */
#include "foundation/http/http_request_reader.h"

#include <gtest/gtest.h>

#include <random>

namespace tamrel {
namespace {

using Fault = HttpReadFault;
using namespace std::string_literals;

HttpReadRules strict_rules() {
  return HttpReadRules{};
}

HttpReadRules loose_rules() {
  HttpReadRules rules;
  rules.loose_request_line = true;
  rules.loose_header_lines = true;
  rules.loose_content_length = true;
  rules.loose_method_rules = true;
  rules.drop_bytes_after_body = true;
  return rules;
}

// Feeds the bytes cut at the given offsets, then the peer's end of the stream.
HttpReadResult feed(std::string_view bytes, const HttpReadRules& rules,
                    const std::vector<std::size_t>& cuts = {}) {
  HttpReadState state;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (std::size_t end : ends) {
    // An empty chunk means that the peer closed, so cuts that would give an empty piece are
    // skipped. Cuts must be in ascending order to take effect.
    if (end <= from) continue;
    if (auto done = take_http_request_bytes(state, bytes.substr(from, end - from), rules))
      return std::move(*done);
    from = end;
  }
  // Safe to dereference: an empty chunk yields a peer_closed result in any state.
  return *take_http_request_bytes(state, {}, rules);
}

// One head under both rule sets: the strict fault and the loose one (none: read).
TEST(HttpRequestReader, StrictAndLooseRulesOnOneTable) {
  struct Case {
    std::string name;
    std::string bytes;
    Fault strict;
    Fault loose;
  };
  const std::string host = "Host: h\r\n";
  // Several rows hold the order of checks in place. "2000000x" is too large for the strict reader
  // but invalid for the loose one, and "chunked and blanked" proves that a later blank value
  // cannot hide the first. The long target is 1 + 8192 = 8193 bytes, one over the limit. The NUL
  // row needs its s suffix, since a plain literal would end at the NUL when made into a string.
  const std::vector<Case> cases = {
      {"plain", "GET /x HTTP/1.1\r\n" + host + "\r\n", Fault::none, Fault::none},
      {"two words", "GET /x\r\n\r\n", Fault::request_line_invalid, Fault::none},
      {"four words", "GET /x HTTP/1.1 more\r\n" + host + "\r\n", Fault::request_line_invalid,
       Fault::none},
      {"HTTP/9.9", "GET /x HTTP/9.9\r\n" + host + "\r\n", Fault::request_line_invalid,
       Fault::request_line_invalid},
      {"one word", "GET\r\n\r\n", Fault::request_line_invalid, Fault::request_line_invalid},
      {"empty head", "\r\n\r\n", Fault::request_line_missing, Fault::request_line_missing},
      {"lower-case method", "get /x HTTP/1.1\r\n" + host + "\r\n", Fault::method_or_target_invalid,
       Fault::none},
      {"long target", "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       Fault::target_too_long, Fault::target_too_long},
      {"no colon", "GET /x HTTP/1.1\r\n" + host + "broken\r\n\r\n", Fault::header_malformed,
       Fault::none},
      {"folded", "GET /x HTTP/1.1\r\n" + host + " more\r\n\r\n", Fault::header_folded, Fault::none},
      {"NUL in a value", "GET /x HTTP/1.1\r\n" + host + "A: x\0y\r\n\r\n"s, Fault::header_invalid,
       Fault::none},
      {"repeated name", "GET /x HTTP/1.1\r\n" + host + "A: 1\r\na: 2\r\n\r\n",
       Fault::header_repeated, Fault::none},
      {"no Host", "GET /x HTTP/1.1\r\n\r\n", Fault::host_missing, Fault::none},
      {"two lengths",
       "POST /x HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n",
       Fault::header_repeated, Fault::content_length_repeated},
      {"chunked", "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       Fault::transfer_encoding, Fault::transfer_encoding},
      {"chunked and blanked",
       "POST /x HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\ntransfer-encoding:\r\nContent-Length: 0\r\n\r\n",
       Fault::header_repeated, Fault::transfer_encoding},
      {"blank length on POST", "POST /x HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n",
       Fault::length_required, Fault::none},
      {"length 2000000x", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 2000000x\r\n\r\n",
       Fault::body_too_large, Fault::content_length_invalid},
      {"length 2^64",
       "POST /x HTTP/1.1\r\n" + host + "Content-Length: 18446744073709551616\r\n\r\n",
       Fault::body_too_large, Fault::content_length_invalid},
      {"body on GET", "GET /x HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nz",
       Fault::body_not_allowed, Fault::none},
      {"bytes after the body", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nzz",
       Fault::bytes_after_body, Fault::none},
      {"closed in the body", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nz",
       Fault::peer_closed, Fault::peer_closed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feed(c.bytes, strict_rules()).fault, c.strict) << c.name;
    EXPECT_EQ(feed(c.bytes, loose_rules()).fault, c.loose) << c.name;
  }
}

// With list headers joined, both header line forms answer a repeat alike: a single header is
// refused whatever the case of its names, a list header is joined. The loose lines alone keep
// the last value of anything but the framing.
TEST(HttpRequestReader, RepeatsFollowOneRuleUnderBothLineForms) {
  HttpReadRules strict = strict_rules();
  strict.join_list_headers = true;
  HttpReadRules loose = loose_rules();
  loose.join_list_headers = true;
  const std::string start = "GET /x HTTP/1.1\r\nHost: h\r\n";
  // The start already holds a Host, so a single further "Host: h" is a repeat even with an equal
  // value. In the blank Accept row, "" is stored, "b" replaces it and the last blank adds nothing.
  // "X-Tamrel" lacks the hyphen of the single-header prefix, so its repeat is joined.
  const struct {
    std::string headers;
    Fault fault;
    std::string accept;  // what a read request's Accept holds
  } cases[] = {
      {"Authorization: a\r\nauthorization: b\r\n", Fault::header_repeated, ""},
      {"A2A-Version: 1.0\r\nA2A-VERSION: 1.0\r\n", Fault::header_repeated, ""},
      {"Content-Type: a\r\ncontent-type: b\r\n", Fault::header_repeated, ""},
      {"Host: h\r\n", Fault::header_repeated, ""},
      {"X-Tamrel-Request-Id: 1\r\nx-tamrel-request-id: 2\r\n", Fault::header_repeated, ""},
      {"X-Real-IP: 1\r\nX-Real-IP: 1\r\n", Fault::header_repeated, ""},
      {"Accept: a\r\naccept: b\r\n", Fault::none, "a, b"},
      {"Accept:\r\nAccept: b\r\nAccept:\r\n", Fault::none, "b"},
      {"X-Tamrel: 1\r\nX-Tamrel: 2\r\nAccept: a\r\n", Fault::none, "a"},
  };
  for (const auto& c : cases) {
    const std::string bytes = start + c.headers + "\r\n";
    for (const HttpReadRules& rules : {strict, loose}) {
      const HttpReadResult read = feed(bytes, rules);
      EXPECT_EQ(read.fault, c.fault) << c.headers << (rules.loose_header_lines ? " loose" : "");
      // Refused rows carry no request. Each accepted row must send an Accept header, because at()
      // throws when the name is missing.
      if (read.request) {
        EXPECT_EQ(read.request->headers.at("accept"), c.accept) << c.headers;
      }
    }
  }
  // The same repeat without join_list_headers: the loose reader overwrites the first value, even
  // for a header that must otherwise be single.
  const HttpReadResult last =
      feed(start + "Authorization: a\r\nauthorization: b\r\n\r\n", loose_rules());
  ASSERT_TRUE(last.request.has_value());
  EXPECT_EQ(last.request->headers.at("authorization"), "b");
}

TEST(HttpRequestReader, HeadAndTransportLimits) {
  for (const HttpReadRules& rules : {strict_rules(), loose_rules()}) {
    const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    // Pads the last header so that the head has exactly `size` bytes before its blank line. `size`
    // must not be below the length of `start`, or the subtraction wraps.
    auto head_of = [&start](std::size_t size) {
      return start + std::string(size - start.size(), 'p') + "\r\n\r\n";
    };
    EXPECT_EQ(feed(head_of(rules.max_head_bytes), rules).fault, Fault::none);
    // The blank line arrives together with the head here, so the refusal comes from the parser's
    // own limit, not from the check on an unfinished head.
    EXPECT_EQ(feed(head_of(rules.max_head_bytes + 1), rules).fault, Fault::head_too_large);
    // The blank line cut after its first bytes does not refuse a head of exactly the limit.
    const std::string at_limit = head_of(rules.max_head_bytes);
    // The first piece holds the head and three of the four blank-line bytes, 16384 + 3 = 16387,
    // the most that may be buffered without a complete blank line.
    EXPECT_EQ(feed(at_limit, rules, {at_limit.size() - 1}).fault, Fault::none);
    // With no blank line at all, 16388 bytes are one more than that allowance, so the refusal does
    // not wait for an end of the head.
    EXPECT_EQ(feed(std::string(rules.max_head_bytes + 4, 'a'), rules).fault, Fault::head_too_large);

    HttpReadRules small = rules;
    // The head of the request is 48 bytes and fits in 64. The 40 bytes of body would make 88, so
    // the second piece is refused before it is stored.
    small.max_request_bytes = 64;
    const std::string post = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n";
    EXPECT_EQ(feed(post + std::string(40, 'b'), small, {post.size()}).fault,
              Fault::request_too_large);
  }
}

// The same bytes give the same outcome whether they come at once or in pieces; a body is never
// longer than its declared length and never chunked; nothing crashes under the sanitizers.
TEST(HttpRequestReader, SeededMutationsReadAlikeInPieces) {
  // Unaltered, the first two are accepted by both rule sets; the second needs no Host because it
  // is HTTP/1.0. The third is refused by both: strictly for its missing Host, loosely for its
  // Transfer-Encoding.
  const std::vector<std::string> seeds = {
      "POST /v1/messages HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nX-A: b\r\n\r\nbody",
      "GET /a2a/rpc?x=1 HTTP/1.0\r\nAccept: */*\r\n\r\n",
      "POST /a2a HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nhi",
  };
  // Mostly bytes the parser branches on, such as line ends, colons and blanks, along with bytes at
  // the edges of the control and ASCII ranges, so that few edits are wasted. The NUL is added
  // separately.
  const std::string alphabet = "\r\n: \t/?%0x-+9AZaz\x7f\x80"s + std::string(1, 0);
  // The fixed seed gives the same sequence on each run, so the round number printed with a failure
  // is enough to find its input again.
  std::mt19937 random(20261217);
  for (int round = 0; round < 400; ++round) {
    std::string bytes = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits; ++e) {
      // May equal the size, which lets insertions land at the very end. Replacing and erasing need
      // an existing byte, so those cases test the bound themselves. The + 1 also avoids a
      // remainder by zero if the bytes were all erased.
      const std::size_t at = random() % (bytes.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 4) {
        case 0:
          if (at < bytes.size()) bytes[at] = c;
          break;
        case 1:
          bytes.insert(bytes.begin() + static_cast<long>(at), c);
          break;
        case 2:
          if (at < bytes.size()) bytes.erase(at, 1);
          break;
        default:
          bytes.insert(at, std::string(random() % 40, c));
          break;
      }
    }
    std::vector<std::size_t> cuts;
    // Pieces are 1 to 7 bytes long, so cuts also fall inside the four-byte blank line, header
    // names and bodies.
    for (std::size_t at = 1 + random() % 7; at < bytes.size(); at += 1 + random() % 7)
      cuts.push_back(at);
    for (const HttpReadRules& rules : {strict_rules(), loose_rules()}) {
      const HttpReadResult whole = feed(bytes, rules);
      const HttpReadResult pieces = feed(bytes, rules, cuts);
      // Extra bytes that arrive after a complete request are never read, as on a socket.
      if (whole.fault == Fault::bytes_after_body && pieces.request) continue;
      EXPECT_EQ(whole.fault, pieces.fault) << round;
      ASSERT_EQ(whole.request.has_value(), pieces.request.has_value()) << round;
      if (!whole.request) continue;
      EXPECT_EQ(whole.request->body, pieces.request->body) << round;
      EXPECT_EQ(whole.request->headers, pieces.request->headers) << round;
      const std::string length = request_header_value(whole.request->headers, "content-length");
      // An absent or blank length allows no body. stoull can take any other accepted value, since
      // both length parsers let through only digits that fit in 64 bits.
      EXPECT_LE(whole.request->body.size(), length.empty() ? 0 : std::stoull(length)) << round;
      // Tests for an empty value rather than an absent header, because a single blank
      // Transfer-Encoding is accepted and stays in the map.
      EXPECT_TRUE(request_header_value(whole.request->headers, "transfer-encoding").empty());
    }
  }
}

}  // namespace
}  // namespace tamrel
