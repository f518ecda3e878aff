/*
 * Tests the API's HTTP layer at three depths: the head parser alone under the API's rules, the
 * answers and wire text built from results, and whole reads over a real socket pair. Parser
 * refusals pass through the same mapping the server uses, so the tests check the status and text a
 * client would see. The last test feeds randomly edited requests to both the parser and the socket
 * reader and checks only bounds and the presence of an error.
 */
#include "api/api_http.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/http/http_response_writer.h"
#include "support/http_wire_cases.h"

namespace tamrel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// The whole wire text is compared, so a change to the policy message must also change the 59 here;
// the TransportPolicy test checks that number against the real body.
const std::string kPolicy500 =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
    "Content-Length: 59\r\nConnection: close\r\n\r\n"
    "{\"ok\":\"false\",\"error\":\"response exceeded transport policy\"}";

// The head parsed under the API's rules, refusals given as the API answers them.
std::optional<ParsedHttpRequestHead> parse_api_head(std::string_view bytes, int& status,
                                                    std::string& error) {
  HttpReadFault fault = HttpReadFault::none;
  auto parsed = parse_http_request_head(bytes, api_http_read_rules(), fault);
  if (!parsed) {
    // Only the fault is filled in, as the head parser yields neither a target nor a system error.
    // On success `status` and `error` keep the caller's values.
    HttpReadResult refused;
    refused.fault = fault;
    ApiHttpRead read = api_http_read(refused);
    status = read.status;
    error = read.error;
  }
  return parsed;
}

TEST(HttpRequestHead, AcceptsAndRefusesAsTheWireRulesSay) {
  for (const testing::HttpHeadCase& c : testing::http_head_cases()) {
    SCOPED_TRACE(c.name);
    int status = 400;
    std::string error;
    auto parsed = parse_api_head(c.bytes, status, error);
    // A status of 0 in the table marks a head that must be accepted; any other value is the
    // expected refusal.
    if (c.status == 0) {
      ASSERT_TRUE(parsed.has_value()) << error;
      // The head's length stops before the blank line, so it equals the position of the first
      // empty-line sequence.
      EXPECT_EQ(parsed->head_length + 4, c.bytes.find("\r\n\r\n") + 4);
    } else {
      EXPECT_FALSE(parsed.has_value());
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(error, c.error);
    }
  }
}

// One request covers several rules at once: the query is split from the target, blanks around a
// value are trimmed, leading zeros in "00012" still give 12, and header names match in any case.
// The three Accept lines become one value, and the empty one adds no stray comma.
TEST(HttpRequestHead, FieldsOfAnAcceptedRequest) {
  int status = 400;
  std::string error;
  auto parsed = parse_api_head(
      "POST /a2a/rpc?A2A-Version=1.0&x HTTP/1.1\r\nHost: h\r\nX-Thing:  padded \t\r\n"
      "Accept: application/json\r\nAccept:\r\naccept: text/event-stream \r\n"
      "Content-Length: 00012\r\n\r\n",
      status, error);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->request.method, "POST");
  EXPECT_EQ(parsed->request.target, "/a2a/rpc");
  EXPECT_EQ(parsed->request.query, "A2A-Version=1.0&x");
  EXPECT_EQ(parsed->content_length, 12u);
  EXPECT_EQ(request_header_value(parsed->request.headers, "X-THING"), "padded");
  EXPECT_EQ(request_header_value(parsed->request.headers, "absent"), "");
  EXPECT_EQ(request_header_value(parsed->request.headers, "accept"),
            "application/json, text/event-stream");
  // The bytes alone say nothing about the peer, so parsing leaves the address empty and the proxy
  // flag off.
  EXPECT_TRUE(parsed->request.remote_address.empty());
  EXPECT_FALSE(parsed->request.from_trusted_proxy);
}

// What the reader refused is answered in the form of the route it was meant for: A2A clients
// read the A2A error form, the API's own clients the API's.
TEST(ApiHttpAnswers, ReadRefusalsTakeTheFormOfTheirRoute) {
  struct Case {
    std::string target;
    bool relay;
    bool a2a_form;
  };
  // The near misses matter most: "/a2ax" shares the prefix but is no A2A path, and
  // "/a2a/message:send" loses the A2A form in relay mode.
  const Case cases[] = {
      {"/a2a/message:send", false, true},
      {"/a2a", false, true},
      {"/.well-known/agent-card.json", false, true},
      {"/a2ax", false, false},
      {"/v1/agents", false, false},
      {"/v1/relay/a2a", true, true},
      {"/v1/relay/a2a/message:send", true, true},
      {"/a2a/message:send", true, false},
      {"/v1/relay/a2ax", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.relay ? " (relay)" : ""));
    HttpReadState state;
    // Authorization is not a list header, so repeating it is refused even though repeated Accept
    // lines are joined. The request line was already read by then, which is why the refusal still
    // knows its target, without the query.
    const std::string head = "POST " + c.target +
                             "?a2a-version=1.0 HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer a\r\n"
                             "Authorization: Bearer b\r\nContent-Length: 0\r\n\r\n";
    std::optional<HttpReadResult> done =
        take_http_request_bytes(state, head, api_http_read_rules());
    ASSERT_TRUE(done && !done->request);
    const ApiHttpRead read = api_http_read(std::move(*done));
    EXPECT_EQ(read.target, c.target);
    const HttpResponse answer = api_read_refusal_response(read, c.relay);
    EXPECT_EQ(answer.status, 400);
    const nlohmann::json body = nlohmann::json::parse(answer.body);
    // The two forms differ in shape: A2A's "error" is an object with a code and a message, while
    // the API's is a plain string beside "ok".
    if (c.a2a_form) {
      EXPECT_EQ(body["error"]["code"], 400) << answer.body;
      EXPECT_EQ(body["error"]["message"], "duplicate HTTP headers are not accepted");
    } else {
      EXPECT_EQ(body["ok"], "false") << answer.body;
      EXPECT_EQ(body["error"], "duplicate HTTP headers are not accepted");
    }
  }
}

TEST(HttpHelpers, SmallFunctions) {
  EXPECT_TRUE(is_http_token("x-tamrel-request-id"));
  // An empty name, separators, blanks and bytes above ASCII are all refused in a header name.
  for (std::string bad : {"", "a b", "a:b", "a/b", "a\tb", "a{b", "\x80"})
    EXPECT_FALSE(is_http_token(bad)) << bad;
  EXPECT_EQ(parse_int64_strict(" -42 "), -42);
  EXPECT_EQ(parse_int64_strict("+7"), 7);
  EXPECT_EQ(parse_int64_strict("9223372036854775807"), INT64_MAX);
  // Covers nothing but blanks, number forms that are not plain integers, trailing text, one past
  // the largest value, and doubled signs.
  for (std::string bad : {"", " ", "1e3", "1.5", "12x", "9223372036854775808", "+-1", "--1"})
    EXPECT_FALSE(parse_int64_strict(bad).has_value()) << bad;
  EXPECT_EQ(int64_to_string(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(strip_trailing_slashes("https://h///"), "https://h");
  EXPECT_EQ(strip_trailing_slashes("/x"), "/x");
  EXPECT_EQ(strip_a2a_prefix("/a2a"), "/");
  EXPECT_EQ(strip_a2a_prefix("/a2a/rpc"), "/rpc");
  EXPECT_EQ(strip_a2a_prefix("/a2a/.well-known/agent-card.json"), "/.well-known/agent-card.json");
  EXPECT_EQ(strip_a2a_prefix("/v1/health"), "/v1/health");
  EXPECT_EQ(socket_error_text("recv", 104), "recv failed: 104");
}

// Each broken response must give exactly the same 500, with nothing of the original left in it.
TEST(ApiHttpAnswers, TransportPolicy) {
  EXPECT_EQ(api_error_response(500, "response exceeded transport policy").body.size(), 59u);
  auto with_header = [](std::string name, std::string value) {
    HttpResponse r = api_json_response(200, "{}");
    r.headers[name] = value;
    return r;
  };
  EXPECT_EQ(http_response_wire_text(with_header("Bad Name", "v")), kPolicy500);
  EXPECT_EQ(http_response_wire_text(with_header("X-A", "line\nfeed")), kPolicy500);
  EXPECT_EQ(http_response_wire_text(with_header("", "v")), kPolicy500);
  // The value alone equals the header limit, so the name, the content type and the separators push
  // the total over it.
  EXPECT_EQ(http_response_wire_text(with_header("X-Big", std::string(16384, 'a'))), kPolicy500);
  HttpResponse control_type = api_json_response(200, "{}");
  // Written out unchecked, this content type would add a header line of its own.
  control_type.content_type = "text/plain\r\nX: y";
  EXPECT_EQ(http_response_wire_text(control_type), kPolicy500);

  // One byte over the limit is refused; after the pop_back below the body is exactly 4194304 bytes
  // and must go out whole.
  HttpResponse big = api_json_response(200, std::string(kApiMaxResponseBodyBytes + 1, 'a'));
  EXPECT_EQ(http_response_wire_text(big), kPolicy500);
  big.body.pop_back();
  std::string wire = http_response_wire_text(big);
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(wire.size(), format_http_response(big).size());
}

TEST(ApiHttpAnswers, WireTextAndJsonHelpers) {
  HttpResponse response = api_json_response(200, "{}");
  // The writer counts the body itself, so the Content-Length of 999 set here must not reach the
  // wire. A tab inside a value is allowed, unlike a line feed.
  response.headers = {{"Content-Length", "999"}, {"X-Extra", "v\tw"}};
  EXPECT_EQ(http_response_wire_text(response),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Extra: v\tw\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(flat_json_object({{"ok", "true"}, {"count", "3"}}),
            "{\"ok\":\"true\",\"count\":\"3\"}");
  EXPECT_EQ(flat_json_object({}), "{}");
  // The quote and the line feed must be escaped, or the message would break the JSON around it.
  HttpResponse error = api_error_response(401, "quote \" and\nline");
  EXPECT_EQ(error.status, 401);
  EXPECT_EQ(error.content_type, "application/json");
  EXPECT_TRUE(error.headers.empty());
  EXPECT_EQ(error.body, "{\"ok\":\"false\",\"error\":\"quote \\\" and\\nline\"}");
}

// A socket pair whose reading end polls in short slices, as the server's accepted sockets do.
struct Pair {
  platform::Socket server;
  platform::Socket client;
  // Uses EXPECT because GoogleTest's ASSERT macros return from the function, which a constructor
  // does not allow.
  Pair() {
    EXPECT_TRUE(platform::make_socket_pair(server, client).ok());
    EXPECT_TRUE(platform::set_socket_timeouts(server, 10, 10).ok());
  }
  // Expects one call to take all the bytes, so the texts sent must fit the socket's buffer. A
  // failed ASSERT leaves only this function, not the test that called it.
  void send(std::string_view bytes) {
    ASSERT_EQ(platform::socket_send(client, bytes.data(), bytes.size()).count,
              static_cast<long long>(bytes.size()));
  }
  // Turns the allowed time into a fixed deadline at the moment of the call and reads on the
  // calling thread.
  ApiHttpRead read(std::chrono::milliseconds within = std::chrono::seconds(10),
                   const platform::CancelEvent* stop = nullptr) {
    return read_api_http_request(server, Clock::now() + within, stop);
  }
};

// Each block has its own pair, so bytes or a closed end left by one case can't reach the next. The
// bytes are sent before the read starts, so no second thread is needed.
TEST(HttpRequestReader, ReadsBodyAndRefusesWhatTheWireRulesRefuse) {
  {
    Pair pair;
    pair.send("POST /v1/messages HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    ApiHttpRead result = pair.read();
    ASSERT_TRUE(result.request) << result.error;
    EXPECT_EQ(result.request->body, "hello");
  }
  {
    Pair pair;
    // The declared length is 2, so "ab" is the body and the start of a second request behind it is
    // refused rather than kept for later.
    pair.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nabGET / HTTP/1.1\r\n");
    ApiHttpRead result = pair.read();
    EXPECT_FALSE(result.request);
    EXPECT_EQ(result.status, 400);
    EXPECT_EQ(result.error, "HTTP request contains bytes beyond Content-Length");
  }
  {
    Pair pair;
    // Without a Content-Length a GET has no body, so anything after the blank line is already too
    // much.
    pair.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\nextra");
    EXPECT_EQ(pair.read().error, "HTTP request contains bytes beyond Content-Length");
  }
  {
    Pair pair;
    // Nine bytes are promised and three arrive before the close, which must be told apart from a
    // timeout.
    pair.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc");
    pair.client.close();
    ApiHttpRead result = pair.read();
    EXPECT_EQ(result.status, 400);
    EXPECT_EQ(result.error, "peer closed the connection before the HTTP request was complete");
  }
  {
    Pair pair;
    // Bare line feeds never form the blank line that ends a head, so the reader waits for more
    // until the 50 ms are over. Either the deadline or the socket's own timeout may end the wait,
    // so both texts are accepted.
    pair.send("GET / HTTP/1.1\nHost: h\n\n");  // never complete
    ApiHttpRead result = pair.read(std::chrono::milliseconds(50));
    EXPECT_EQ(result.status, 408);
    EXPECT_TRUE(result.error == "HTTP request read timed out" ||
                result.error.starts_with("recv failed: "))
        << result.error;
  }
  {
    Pair pair;
    // One byte over 16384 with no blank line: the reader must give up on size instead of waiting
    // for the head to end.
    pair.send(std::string(16385, 'a'));
    ApiHttpRead result = pair.read();
    EXPECT_EQ(result.status, 431);
    EXPECT_EQ(result.error, "HTTP request headers exceeded 16 KiB");
  }
  {
    Pair pair;
    platform::CancelEvent stop;
    // The event is set before the read begins, so the result does not depend on timing, and the
    // ten-second deadline plays no part.
    stop.set();
    ApiHttpRead result = pair.read(std::chrono::seconds(10), &stop);
    EXPECT_EQ(result.status, 408);
    EXPECT_EQ(result.error, "API server is stopping");
  }
}

TEST(HttpRequestReader, HeadSplitAtEveryByteAcrossReads) {
  const std::string request =
      "POST /v1/x?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nX-A: b\r\n\r\nxyz";
  // Runs from 1 to one less than the size, so both pieces hold at least one byte. The cuts fall
  // inside the request line, inside line ends, inside the blank line and inside the body.
  for (std::size_t cut = 1; cut < request.size(); ++cut) {
    Pair pair;
    std::thread writer([&] {
      pair.send(std::string_view(request).substr(0, cut));
      // The pause makes it likely that the reader sees the first piece alone; the result must be
      // the same if both arrive together.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pair.send(std::string_view(request).substr(cut));
    });
    ApiHttpRead result = pair.read();
    // Joined before the ASSERT below: returning from the test with the thread still joinable would
    // end the whole program.
    writer.join();
    ASSERT_TRUE(result.request) << cut << ": " << result.error;
    EXPECT_EQ(result.request->body, "xyz");
    EXPECT_EQ(result.request->query, "q=1");
  }
}

// Mutated heads and bodies end in a request or a refusal with its status, under the sanitizers.
TEST(HttpRequestReader, SeededMutationsNeverCrashOrOverread) {
  const std::vector<std::string> seeds = {
      "POST /v1/messages HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nX-A: b\r\n\r\nbody",
      "GET /a2a/rpc?x=1 HTTP/1.0\r\nAccept: */*\r\n\r\n",
      "PUT /v1/agents HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
  };
  // The zero byte is added separately because a string built from a literal stops at the first
  // one.
  const std::string alphabet = std::string("\r\n: \t/?%0x-+9AZaz\x7f\x80") + std::string(1, 0);
  // A fixed seed gives the same edits on each run, so a failure can be repeated.
  std::mt19937 random(20261217);
  for (int round = 0; round < 600; ++round) {
    std::string bytes = seeds[round % seeds.size()];
    int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits; ++e) {
      // The position may be one past the last byte, which is valid for an insert; overwriting and
      // erasing check for it first.
      std::size_t at = random() % (bytes.size() + 1);
      char c = alphabet[random() % alphabet.size()];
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
          // Inserts a run of 0 to 39 equal bytes.
          bytes.insert(at, std::string(random() % 40, c));
          break;
      }
    }
    int status = 400;
    std::string error;
    auto parsed = parse_api_head(bytes, status, error);
    if (!parsed) {
      EXPECT_FALSE(error.empty());
      // No 408 here, since the parser touches no socket and has no deadline.
      EXPECT_TRUE(status == 400 || status == 411 || status == 413 || status == 431) << status;
    } else {
      // An accepted head, with its blank line, must lie within the bytes given, and the declared
      // length must stay within the body limit even though the body may not be there.
      EXPECT_LE(parsed->head_length + 4, bytes.size());
      EXPECT_LE(parsed->content_length, kApiMaxBodyBytes);
    }
    // Only every tenth round goes through a socket, 60 of the 600. As 10 is not a multiple of 3,
    // those rounds still use all three seeds.
    if (round % 10 != 0) continue;
    Pair pair;
    pair.send(bytes);
    // With the sending end closed, an edited request that is incomplete ends as a closed
    // connection instead of holding the test until the deadline.
    pair.client.close();
    ApiHttpRead result = pair.read();
    if (result.request) {
      EXPECT_LE(result.request->body.size(), bytes.size());
    } else {
      EXPECT_FALSE(result.error.empty());
    }
  }
}

}  // namespace
}  // namespace tamrel
