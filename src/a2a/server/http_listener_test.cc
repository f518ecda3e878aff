#include "a2a/server/http_listener.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "a2a/server/state_database.h"
#include "a2a/tasks/push_queue.h"
#include "foundation/http/http_response_writer.h"
#include "foundation/state_paths.h"
#include "platform/net.h"
#include "support/a2a_fixtures.h"
#include "support/api_server_thread.h"
#include "support/http_wire_cases.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"
#include "support/server_process.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::kA2aTestToken;

constexpr int kReadyAttempts = 1000;
constexpr auto kReadyPause = std::chrono::milliseconds(10);
// Receive calls of 100 ms each while a reply is awaited.
constexpr int kReplyWaitSlices = 300;
// Long enough for a loaded sanitizer build to read a request, short enough to wait out.
constexpr auto kShortDeadline = std::chrono::milliseconds(1500);

// run_a2a_http_server on its own thread, stopped through its token.
class ListenerThread {
 public:
  explicit ListenerThread(A2aServerOptions options) {
    if (options.port == kA2aDefaultPort) options.port = platform::free_loopback_port();
    port_ = options.port;
    thread_ = std::thread([this, options] {
      try {
        result_ = run_a2a_http_server(options, stop_.get_token());
      } catch (const std::exception& failure) {
        error_ = failure.what();
      }
      finished_ = true;
    });
    for (int attempt = 0; attempt < kReadyAttempts && !finished_; ++attempt) {
      platform::Socket probe;
      if (!platform::connect_tcp_loopback(port_, probe)) return;
      std::this_thread::sleep_for(kReadyPause);
    }
  }
  ~ListenerThread() { stop(); }
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

  int stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  std::uint16_t port() const { return port_; }
  bool running() const { return !finished_; }
  // Only meaningful once the thread has finished.
  const std::string& error() const { return error_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::uint16_t port_ = 0;
  std::stop_source stop_;
  std::atomic<bool> finished_ = false;
  int result_ = -1;
  std::string error_;
  std::thread thread_;
};

struct RawReply {
  std::string text;  // everything the listener sent before it closed
  int status = 0;
  std::string local_code;
};

RawReply parse_reply(std::string text) {
  RawReply reply;
  reply.text = std::move(text);
  if (reply.text.starts_with("HTTP/1.1 ") && reply.text.size() >= 12)
    reply.status = std::stoi(reply.text.substr(9, 3));
  if (std::size_t end = reply.text.find("\r\n\r\n"); end != std::string::npos) {
    HttpResponse response;
    response.body = reply.text.substr(end + 4);
    reply.local_code = testing::local_code(response);
  }
  return reply;
}

// Sends each piece in its own write, optionally ends the sending side, then reads until the
// listener closes.
RawReply exchange(std::uint16_t port, const std::vector<std::string>& pieces,
                  bool half_close = true) {
  platform::Socket socket;
  if (platform::connect_tcp_loopback(port, socket)) return {};
  EXPECT_FALSE(platform::set_socket_timeouts(socket, 100, 100));
  for (const std::string& piece : pieces) {
    std::size_t sent = 0;
    while (sent < piece.size()) {
      platform::SocketIo io =
          platform::socket_send(socket, piece.data() + sent, piece.size() - sent);
      if (io.count <= 0) {
        if (io.count < 0 && platform::is_retryable_socket_error(io.error)) continue;
        break;  // the listener may answer and close before everything is sent
      }
      sent += static_cast<std::size_t>(io.count);
    }
    if (sent < piece.size()) break;
  }
  if (half_close) platform::shutdown_socket_sending(socket);
  std::string text;
  char buffer[4096];
  for (int slice = 0; slice < kReplyWaitSlices;) {
    platform::SocketIo io = platform::socket_receive(socket, buffer, sizeof buffer);
    if (io.count > 0) {
      text.append(buffer, static_cast<std::size_t>(io.count));
    } else if (io.count < 0 && platform::is_retryable_socket_error(io.error)) {
      ++slice;
    } else {
      break;
    }
  }
  return parse_reply(std::move(text));
}

RawReply exchange(std::uint16_t port, const std::string& request, bool half_close = true) {
  return exchange(port, std::vector<std::string>{request}, half_close);
}

const std::string kAuth = std::string("Authorization: Bearer ") + kA2aTestToken + "\r\n";
const std::string kCardRequest = "GET /a2a/.well-known/agent-card.json HTTP/1.1\r\n\r\n";

std::string get_task_rpc() {
  return R"({"jsonrpc":"2.0","id":7,"method":"tasks/get","params":{"id":"no-such-task"}})";
}

std::string post(const std::string& body, const std::string& extra_headers = "") {
  return "POST /a2a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + kAuth +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A card request whose head before the blank line is exactly `size` bytes.
std::string card_request_with_head(std::size_t size) {
  const std::string line = "GET /a2a/.well-known/agent-card.json HTTP/1.1\r\nX-Pad: ";
  return line + std::string(size - line.size(), 'p') + "\r\n\r\n";
}

std::string card_request_with_headers(int count) {
  std::string request = "GET /a2a/.well-known/agent-card.json HTTP/1.1\r\n";
  for (int i = 0; i < count; ++i) request += "X-H" + std::to_string(i) + ": v\r\n";
  return request + "\r\n";
}

std::string request_with_target(std::size_t size) {
  const std::string prefix = "/a2a/.well-known/agent-card.json?pad=";
  return "GET " + prefix + std::string(size - prefix.size(), 'q') + " HTTP/1.1\r\n\r\n";
}

std::string with_content_length(const std::string& value, const std::string& body = "") {
  return "POST /a2a HTTP/1.1\r\n" + kAuth + "Content-Length:" + value + "\r\n\r\n" + body;
}

// The shared reader under the listener's rules, fed the whole request at once.
HttpReadResult read_leniently(std::string_view bytes) {
  HttpReadState state;
  std::optional<HttpReadResult> done = take_http_request_bytes(state, bytes, a2a_http_read_rules());
  return done ? std::move(*done) : HttpReadResult{};
}

TEST(A2aHttpText, ReadsRequestsAndHeadersLeniently) {
  HttpReadResult read = read_leniently(
      "post  /a2a/tasks?x=1  HTTP/1.1 trailing\r\nX-One: a\r\nno colon\r\n : nameless\r\n"
      " Content-TYPE :  text/plain  \r\nx-one: b\r\ncontent-length: 14\r\n\r\n"
      "body\r\n\r\nmore\r\nGARBAGE");
  ASSERT_TRUE(read.request);
  EXPECT_EQ(read.request->method, "post");
  EXPECT_EQ(read.request->target, "/a2a/tasks");
  EXPECT_EQ(read.request->query, "x=1");
  EXPECT_EQ(read.request->body, "body\r\n\r\nmore\r\n");
  const std::map<std::string, std::string> expected = {
      {"content-length", "14"}, {"content-type", "text/plain"}, {"x-one", "a, b"}};
  EXPECT_EQ(read.request->headers, expected);

  read = read_leniently("GET /only-head\r\nA: 1\r\nB: 2:3\r\n\r\nignored without a length");
  ASSERT_TRUE(read.request);
  EXPECT_EQ(read.request->target, "/only-head");
  EXPECT_EQ(read.request->headers.at("a"), "1");
  EXPECT_EQ(read.request->headers.at("b"), "2:3");
  EXPECT_EQ(read.request->body, "");
  EXPECT_EQ(read_leniently("\r\n\r\n").fault, HttpReadFault::request_line_missing);
}

TEST(A2aHttpText, WritesWithItsOwnFramingHeaders) {
  HttpResponse response = a2a_json_http_response(404, "{}");
  response.headers = {{" Content-Length", "99"},
                      {"CONNECTION", "keep-alive"},
                      {"content-type", "x"},
                      {"X-Trace", "t"}};
  EXPECT_EQ(format_http_response(response),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/a2a+json\r\nX-Trace: t\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  response.content_type = "text/event-stream";
  response.headers.clear();
  EXPECT_EQ(format_http_response(response),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/event-stream\r\n"
            "Connection: close\r\n\r\n{}");
}

class A2aListener : public ::testing::Test {
 protected:
  A2aServerOptions options() const {
    A2aServerOptions options = server.options;
    options.transport_deadline = kShortDeadline;
    return options;
  }
  testing::A2aServerState server;
};

TEST_F(A2aListener, StartUpRefusalsNameTheHost) {
  struct Case {
    std::string host;
    std::string error;
  };
  const std::string loopback =
      "Standalone A2A HTTP serving is restricted to loopback; use the TLS API edge for "
      "non-loopback A2A traffic. Requested host: ";
  const std::vector<Case> cases = {
      {"0.0.0.0", loopback + "0.0.0.0"},
      {"192.168.1.20", loopback + "192.168.1.20"},
      {"localhost", "A2A HTTP host must be an IPv4 address: localhost"},
      {"::1", "A2A HTTP host must be an IPv4 address: ::1"},
  };
  for (const Case& c : cases) {
    A2aServerOptions refused = options();
    refused.host = c.host;
    try {
      run_a2a_http_server(refused, {});
      ADD_FAILURE() << c.host << " was served";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }

  platform::Socket taken;
  ASSERT_FALSE(platform::listen_tcp_ipv4("127.0.0.1", 0, 1, false, taken));
  A2aServerOptions busy = options();
  busy.port = platform::socket_local_port(taken);
  try {
    run_a2a_http_server(busy, {});
    ADD_FAILURE() << "a taken port was served";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "could not listen on 127.0.0.1:" + std::to_string(busy.port) +
                                ": address already in use (errno 98)");
  }
}

TEST_F(A2aListener, BannerServesAndStops) {
  for (bool require_auth : {true, false}) {
    A2aServerOptions served = options();
    served.require_auth = require_auth;
    ::testing::internal::CaptureStdout();
    ListenerThread listener(served);
    ASSERT_TRUE(listener.running()) << listener.error();
    // Without a token the one Host is required.
    RawReply card =
        exchange(listener.port(),
                 "GET /a2a/.well-known/agent-card.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(listener.stop(), 0);
    const std::string banner = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(banner, "Tamrel A2A HTTP server listening on 127.0.0.1:" +
                          std::to_string(listener.port()) + "\n" +
                          (require_auth ? "A2A HTTP auth: required\n"
                                        : "A2A HTTP auth: disabled by explicit local flag\n"));
    EXPECT_EQ(card.status, 200) << card.text;
    EXPECT_NE(card.text.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
    EXPECT_NE(card.text.find("\r\nContent-Type: application/json"), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::exists(a2a_state_db_path()));
}

// Without auth only loopback names are answered: a page whose name rebinds to 127.0.0.1 is not.
TEST_F(A2aListener, WithoutAuthOnlyLoopbackHostNamesAreAnswered) {
  for (bool require_auth : {false, true}) {
    SCOPED_TRACE(require_auth ? "auth" : "no auth");
    A2aServerOptions served = options();
    served.require_auth = require_auth;
    ::testing::internal::CaptureStdout();
    ListenerThread listener(served);
    ASSERT_TRUE(listener.running()) << listener.error();
    const std::string port = std::to_string(listener.port());
    struct Case {
      std::string host;
      bool loopback;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {"LocalHost", true},
        {"[::1]:" + port, true},
        {"rebind.evil.example:" + port, false},
        {"127.0.0.1.evil.example:" + port, false},
        {"localhost.evil.example", false},
        {"127.0.0.2:" + port, false},
        {"evil@127.0.0.1:" + port, false},
        {"127.0.0.1:" + port + "x", false},
        {"127.0.0.1:", false},
        {"[::1].evil.example", false},
        {"", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      RawReply card = exchange(listener.port(),
                               "GET /a2a/.well-known/agent-card.json HTTP/1.1\r\n"
                               "Host: " +
                                   c.host + "\r\n\r\n");
      const bool refused = !require_auth && !c.loopback;
      EXPECT_EQ(card.status, refused ? 403 : 200) << card.text;
      EXPECT_EQ(card.local_code, refused ? "TAMREL_A2A_HOST_DENIED" : "");
    }
    // Two Hosts, a foreign one before a loopback one, are never one to judge; without a token
    // none at all (HTTP/1.0 allows it) cannot be judged either.
    const struct {
      std::string hosts;
      bool refused_with_token;
      std::string code;
    } unjudged[] = {
        {"Host: rebind.evil.example\r\nHost: 127.0.0.1:" + port + "\r\n", true,
         "TAMREL_HTTP_REQUEST_REFUSED"},
        {"Host: 127.0.0.1:" + port + "\r\nhost: 127.0.0.1:" + port + "\r\n", true,
         "TAMREL_HTTP_REQUEST_REFUSED"},
        {"", false, "TAMREL_A2A_HOST_INVALID"},
    };
    for (const auto& c : unjudged) {
      SCOPED_TRACE(c.hosts);
      const bool refused = !require_auth || c.refused_with_token;
      for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
        RawReply card =
            exchange(listener.port(), std::string("GET /a2a/.well-known/agent-card.json ") +
                                          version + "\r\n" + c.hosts + "\r\n");
        EXPECT_EQ(card.status, refused ? 400 : 200) << card.text;
        EXPECT_EQ(card.local_code, refused ? c.code : "");
      }
    }
    // A send under a foreign name is refused before the router reads it.
    const std::string send =
        R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":{"role":"user",)"
        R"("messageId":"m1","parts":[{"text":"hi"}]}}})";
    RawReply sent =
        exchange(listener.port(), "POST /a2a HTTP/1.1\r\nHost: rebind.evil.example:" + port +
                                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(send.size()) + "\r\n\r\n" + send);
    if (!require_auth) {
      EXPECT_EQ(sent.status, 403) << sent.text;
      EXPECT_EQ(sent.local_code, "TAMREL_A2A_HOST_DENIED");
    }
    listener.stop();
    ::testing::internal::GetCapturedStdout();
  }
}

// Each row is its own connection to one listener, so every row after the first also shows that
// the connection before it did not end the server.
TEST_F(A2aListener, RawRequestsAreAnsweredWithinTheLimits) {
  ListenerThread listener(options());
  ASSERT_TRUE(listener.running()) << listener.error();
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    int status;
    std::string local_code;  // empty: any answer of the router, not of the listener
    bool half_close = true;
  };
  const std::string body = get_task_rpc();
  const std::string valid = post(body);
  std::vector<std::string> one_byte_writes;
  for (char c : valid.substr(0, valid.find("\r\n\r\n") + 4)) one_byte_writes.emplace_back(1, c);
  one_byte_writes.push_back(body);
  std::string nul_head = kCardRequest;
  nul_head.insert(nul_head.find("\r\n") + 2, std::string("X-Nul: a\0b\r\n", 12));

  const std::vector<Case> cases = {
      {"head of 16384 bytes", {card_request_with_head(16384)}, 200, ""},
      {"head of 16384 bytes whose blank line comes in two writes",
       {card_request_with_head(16384).substr(0, 16386), "\r\n"},
       200,
       ""},
      {"head of 16385 bytes", {card_request_with_head(16385)}, 431, "TAMREL_A2A_HEADERS_TOO_LARGE"},
      {"no blank line past 16 KiB", {std::string(20000, 'a')}, 431, "TAMREL_A2A_HEADERS_TOO_LARGE"},
      {"target of 8192 bytes", {request_with_target(8192)}, 200, ""},
      {"target of 8193 bytes", {request_with_target(8193)}, 414, "TAMREL_A2A_TARGET_TOO_LARGE"},
      {"100 headers", {card_request_with_headers(100)}, 200, ""},
      {"101 headers", {card_request_with_headers(101)}, 431, "TAMREL_A2A_TOO_MANY_HEADERS"},
      {"one header name in two cases counts once",
       {card_request_with_headers(100).insert(card_request_with_headers(100).size() - 2,
                                              "x-h0: again\r\n")},
       200,
       ""},
      {"Content-Length +5",
       {with_content_length("+5", "12345")},
       400,
       "TAMREL_A2A_CONTENT_LENGTH_INVALID"},
      {"Content-Length -5", {with_content_length("-5")}, 400, "TAMREL_A2A_CONTENT_LENGTH_INVALID"},
      {"Content-Length 5 5",
       {with_content_length("5 5", "12345")},
       400,
       "TAMREL_A2A_CONTENT_LENGTH_INVALID"},
      {"Content-Length x", {with_content_length("x")}, 400, "TAMREL_A2A_CONTENT_LENGTH_INVALID"},
      {"Content-Length 2^64",
       {with_content_length("18446744073709551616")},
       400,
       "TAMREL_A2A_CONTENT_LENGTH_INVALID"},
      {"Content-Length above 8 MiB",
       {with_content_length("8388609")},
       413,
       "TAMREL_A2A_BODY_TOO_LARGE"},
      {"Content-Length 2^64-1",
       {with_content_length("18446744073709551615")},
       413,
       "TAMREL_A2A_BODY_TOO_LARGE"},
      {"Content-Length with blanks and a zero run",
       {with_content_length("  000" + std::to_string(body.size()) + "  ", body)},
       200,
       ""},
      {"empty Content-Length", {with_content_length("")}, 200, ""},
      {"bytes after the body are dropped", {valid + "GARBAGE{{{"}, 200, ""},
      {"body shorter than declared, then closed",
       {valid.substr(0, valid.size() - 3)},
       400,
       "TAMREL_A2A_REQUEST_INCOMPLETE"},
      {"closed before the blank line",
       {"GET /a2a HTTP/1.1\r\nHost: x\r\n"},
       400,
       "TAMREL_A2A_REQUEST_INCOMPLETE"},
      {"bare line feeds never end the head",
       {"GET /a2a HTTP/1.1\nHost: x\n\n"},
       400,
       "TAMREL_A2A_REQUEST_INCOMPLETE"},
      {"NUL bytes in a header value", {nul_head}, 200, ""},
      {"request line of one word", {"GET\r\n\r\n"}, 400, "TAMREL_A2A_REQUEST_LINE_INVALID"},
      {"empty request line", {"\r\n\r\n"}, 400, "TAMREL_A2A_REQUEST_LINE_INVALID"},
      {"request line of two words", {"GET /a2a/.well-known/agent-card.json\r\n\r\n"}, 200, ""},
      {"request line of four words",
       {"GET /a2a/.well-known/agent-card.json HTTP/1.1 extra\r\n\r\n"},
       200,
       ""},
      {"8 KiB of blanks in the request line",
       {"GET" + std::string(8192, ' ') + "/a2a/.well-known/agent-card.json HTTP/1.1\r\n\r\n"},
       200,
       ""},
      {"header lines without a colon or a name",
       {"GET /a2a/.well-known/agent-card.json HTTP/1.1\r\nno colon here\r\n: empty name\r\n\r\n"},
       200,
       ""},
      {"head one byte per write", one_byte_writes, 200, ""},
      // The deadline usually passes during a receive, which answers READ_FAILED with the same
      // 408; between two receives it is REQUEST_TIMEOUT.
      {"idle client", {}, 408, "", false},
      {"unfinished head from a client that stays", {"GET /a2a HTTP/1.1\r\n"}, 408, "", false},
  };
  for (const Case& c : cases) {
    RawReply reply = exchange(listener.port(), c.pieces, c.half_close);
    EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.text.substr(0, 400);
    if (!c.local_code.empty()) {
      EXPECT_EQ(reply.local_code, c.local_code) << c.name;
    } else if (c.status == 408) {
      EXPECT_TRUE(reply.local_code == "TAMREL_A2A_REQUEST_READ_FAILED" ||
                  reply.local_code == "TAMREL_A2A_REQUEST_TIMEOUT")
          << reply.local_code;
    }
    // Only an answered HTTP/1.1 request keeps its connection (the client's end then closes it).
    std::string sent;
    for (const std::string& piece : c.pieces) sent += piece;
    const bool kept = c.status == 200 && sent.find(" HTTP/1.1") != std::string::npos;
    EXPECT_NE(reply.text.find(kept ? "\r\nConnection: keep-alive\r\n\r\n"
                                   : "\r\nConnection: close\r\n\r\n"),
              std::string::npos)
        << c.name;
    ASSERT_TRUE(listener.running()) << c.name << ": " << listener.error();
  }
}

// A header that must be single is refused when repeated, in any case of its name, as the API's
// reader refuses it: the listener never picks one of two credentials, versions or hosts.
TEST_F(A2aListener, RepeatedSingleHeadersAreRefused) {
  ListenerThread listener(options());
  ASSERT_TRUE(listener.running()) << listener.error();
  const std::string body = get_task_rpc();
  const std::string head = "POST /a2a HTTP/1.1\r\n";
  const std::string rest = post(body).substr(head.size());
  const struct {
    std::string name;
    std::string request;
    int status;
    std::string code;
  } cases[] = {
      {"wrong token, then the right one", head + "authorization: Bearer wrong\r\n" + rest, 400,
       "TAMREL_HTTP_REQUEST_REFUSED"},
      {"right token, then a wrong one", post(body, "AUTHORIZATION: Bearer wrong\r\n"), 400,
       "TAMREL_HTTP_REQUEST_REFUSED"},
      {"two versions", post(body, "A2A-Version: 0.3\r\na2a-version: 1.0\r\n"), 400,
       "TAMREL_HTTP_REQUEST_REFUSED"},
      {"two content types", post(body, "content-type: text/plain\r\n"), 400,
       "TAMREL_HTTP_REQUEST_REFUSED"},
      {"two hosts", post(body, "Host: 127.0.0.1\r\n"), 400, "TAMREL_HTTP_REQUEST_REFUSED"},
      {"two forwarded addresses",
       post(body, "X-Forwarded-For: 1.2.3.4\r\nx-forwarded-for: 5.6.7.8\r\n"), 400,
       "TAMREL_HTTP_REQUEST_REFUSED"},
      // Near misses: one of each, and a repeated list header, which is joined.
      {"one of each", post(body, "A2A-Version: 1.0\r\n"), 200, ""},
      {"two accepts", post(body, "Accept: text/plain\r\naccept: application/json\r\n"), 200, ""},
  };
  for (const auto& c : cases) {
    RawReply reply = exchange(listener.port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.text;
    if (c.status == 200) {
      // Read through to the method, whose answer carries the request's id.
      EXPECT_NE(reply.text.find("\"id\":7"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(reply.local_code, c.code) << c.name;
    }
  }
}

// The heads the API server refuses as well; the first rows were once read with the last
// Content-Length, the body left unframed or the version unchecked.
TEST_F(A2aListener, MalformedHeadTableIsRefused) {
  ListenerThread listener(options());
  ASSERT_TRUE(listener.running()) << listener.error();
  for (const testing::MalformedHeadCase& c : testing::malformed_head_cases()) {
    RawReply reply = exchange(listener.port(), c.bytes);
    EXPECT_EQ(reply.status, c.a2a_status) << c.name << "\n" << reply.text.substr(0, 400);
    EXPECT_EQ(reply.local_code, c.a2a_code) << c.name;
    ASSERT_TRUE(listener.running()) << c.name << ": " << listener.error();
  }
  // A repeated list header is joined, as the API's reader joins it.
  EXPECT_EQ(exchange(listener.port(),
                     "GET /a2a/.well-known/agent-card.json HTTP/1.1\r\n"
                     "Accept: x\r\naccept: */*\r\n\r\n")
                .status,
            200);
}

TEST_F(A2aListener, CurlAtTheBodyLimit) {
  // A generous bound: reading 8 MiB in 4 KiB pieces is slow under the sanitizers on a loaded
  // machine, and the accepted case never waits for it.
  A2aServerOptions generous = server.options;
  generous.transport_deadline = std::chrono::minutes(2);
  ListenerThread listener(generous);
  ASSERT_TRUE(listener.running()) << listener.error();
  testing::TempDir dir;
  for (std::size_t size : {kA2aMaxBodyBytes, kA2aMaxBodyBytes + 1}) {
    const auto file = dir / ("body" + std::to_string(size));
    testing::write_file(file, std::string(size, ' '));
    testing::CurlResult result =
        // Above the limit curl's "Expect: 100-continue" lets the refusal arrive before the body
        // is sent; at the limit it is turned off so that curl sends at once.
        testing::run_curl({"-X", "POST", "-H",
                           size == kA2aMaxBodyBytes ? "Expect:" : "Expect: 100-continue", "-H",
                           "Content-Type: application/json", "-H",
                           "Authorization: Bearer " + std::string(kA2aTestToken), "--data-binary",
                           "@" + file.string(), listener.url("/a2a")});
    HttpResponse response;
    response.body = result.body;
    if (size == kA2aMaxBodyBytes) {
      // Accepted by the listener: a body of blanks is the router's parse error.
      EXPECT_EQ(result.status, 200) << result.output.substr(0, 400);
      EXPECT_NE(result.body.find("-32700"), std::string::npos) << result.body;
    } else {
      EXPECT_EQ(result.status, 413) << result.output.substr(0, 400);
      EXPECT_EQ(testing::local_code(response), "TAMREL_A2A_BODY_TOO_LARGE");
    }
  }
  testing::CurlResult card = testing::run_curl({listener.url("/a2a/.well-known/agent-card.json")});
  EXPECT_EQ(card.status, 200) << card.output;
}

TEST_F(A2aListener, MutatedRequestsNeverStopTheListener) {
  constexpr unsigned kSeed = 20261217;
  constexpr int kMutations = 150;
  constexpr int kEveryNthStaysOpen = 50;
  // A request that stays whole keeps its connection: a client that stays waits out this bound.
  A2aServerOptions served = options();
  served.head_deadline = kShortDeadline;
  ListenerThread listener(served);
  ASSERT_TRUE(listener.running()) << listener.error();
  const std::vector<std::string> seeds = {
      post(get_task_rpc()),
      post(
          R"({"jsonrpc":"2.0","id":"x","method":"message/send","params":{"message":{"role":"user","parts":[{"kind":"text","text":"hi"}],"messageId":"m1"}}})"),
      "GET /a2a/v1/tasks?pageSize=2 HTTP/1.1\r\n" + kAuth + "\r\n",
      kCardRequest,
  };
  std::mt19937 random(kSeed);
  auto pick = [&random](std::size_t bound) {
    return static_cast<std::size_t>(random() % std::max<std::size_t>(bound, 1));
  };
  for (int round = 0; round < kMutations; ++round) {
    std::string request = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(3));
    for (int edit = 0; edit < edits; ++edit) {
      const std::size_t at = pick(request.size());
      switch (pick(5)) {
        case 0:
          request[at] = static_cast<char>(pick(256));
          break;
        case 1:
          request.erase(at, 1 + pick(16));
          break;
        case 2:
          request.insert(at, std::string(1 + pick(8), static_cast<char>(pick(256))));
          break;
        case 3:
          request.insert(at, request.substr(at, pick(64)));
          break;
        default:
          request.resize(at);
          break;
      }
    }
    const bool half_close = round % kEveryNthStaysOpen != 0;
    RawReply reply = exchange(listener.port(), request, half_close);
    if (!reply.text.empty()) {
      EXPECT_NE(reply.status, 0) << round << ": " << reply.text.substr(0, 200);
      EXPECT_TRUE(reply.text.find("\r\nConnection: close\r\n\r\n") != std::string::npos ||
                  reply.text.find("\r\nConnection: keep-alive\r\n\r\n") != std::string::npos)
          << round;
    }
    ASSERT_TRUE(listener.running()) << round << ": " << listener.error();
  }
  RawReply final_reply = exchange(listener.port(), post(get_task_rpc()));
  EXPECT_EQ(final_reply.status, 200) << final_reply.text;
}

TEST_F(A2aListener, RouterFailureIsAnsweredAndTheNextRequestServed) {
  testing::add_agents({testing::sendable_agent("Reviewer", "codex_cli", "s-1")});
  A2aServerOptions broken = options();
  testing::write_file(a2a_state_db_path().parent_path().parent_path() / "blocker", "");
  broken.tasks_file = a2a_state_db_path().parent_path().parent_path() / "blocker" / "tasks.jsonl";
  ListenerThread listener(broken);
  ASSERT_TRUE(listener.running()) << listener.error();
  const std::string body = testing::send_body("hello", {{"targetAgent", "Reviewer"}});
  RawReply failed = exchange(
      listener.port(), "POST /a2a/v1/message:send HTTP/1.1\r\nA2A-Version: 1.0\r\n" + kAuth +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(failed.status, 500) << failed.text;
  EXPECT_EQ(failed.local_code, "TAMREL_A2A_INTERNAL");
  EXPECT_NE(failed.text.find("A2A request processing failed."), std::string::npos);
  ASSERT_TRUE(listener.running()) << listener.error();
  EXPECT_EQ(exchange(listener.port(), kCardRequest).status, 200);
}

TEST_F(A2aListener, NewerStateDatabaseStopsTheServer) {
  {
    A2aStateStore store = open_a2a_state_store(a2a_state_db_path());
    exec_sqlite(*store, "PRAGMA user_version = 2");
  }
  try {
    run_a2a_http_server(options(), {});
    ADD_FAILURE() << "served on a newer schema";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "SQLite database schema is newer than this application supports");
  }
}

TEST_F(A2aListener, TwoServersOnOneStateRootBothStart) {
  std::optional<ListenerThread> first, second;
  std::thread other([&] { second.emplace(options()); });
  first.emplace(options());
  other.join();
  ASSERT_TRUE(first->running()) << first->error();
  ASSERT_TRUE(second->running()) << second->error();
  EXPECT_EQ(exchange(first->port(), kCardRequest).status, 200);
  EXPECT_EQ(exchange(second->port(), kCardRequest).status, 200);
}

// Opens a connection and sends `bytes` (which may be a head without its end).
platform::Socket open_with(std::uint16_t port, const std::string& bytes) {
  platform::Socket socket;
  EXPECT_FALSE(platform::connect_tcp_loopback(port, socket));
  EXPECT_FALSE(platform::set_socket_timeouts(socket, 100, 100));
  if (!bytes.empty()) platform::socket_send(socket, bytes.data(), bytes.size());
  return socket;
}

// Reads one whole answer (head and Content-Length body) from a connection that may stay open.
std::string read_one_answer(const platform::Socket& socket) {
  std::string text;
  char buffer[4096];
  for (int slice = 0; slice < kReplyWaitSlices;) {
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t at = text.find("Content-Length: ");
      if (at != std::string::npos && text.size() >= head_end + 4 + std::stoul(text.substr(at + 16)))
        return text;
    }
    platform::SocketIo io = platform::socket_receive(socket, buffer, sizeof buffer);
    if (io.count > 0) {
      text.append(buffer, static_cast<std::size_t>(io.count));
    } else if (io.count < 0 && platform::is_retryable_socket_error(io.error)) {
      ++slice;
    } else {
      break;
    }
  }
  return text;
}

// True when the listener has neither answered nor closed the connection yet.
bool still_waiting(const platform::Socket& socket) {
  char byte;
  platform::SocketIo io = platform::socket_receive(socket, &byte, 1);
  return io.count < 0 && platform::is_retryable_socket_error(io.error);
}

// The workers are running and idle once a request is answered rather than refused (the
// start-up probes may still fill a small queue).
bool served_once(std::uint16_t port) {
  for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
    if (exchange(port, kCardRequest).status == 200) return true;
    std::this_thread::sleep_for(kReadyPause);
  }
  return false;
}

TEST_F(A2aListener, SlowClientsHoldNoOneElseAndAreCutOffAtTheirDeadlines) {
  A2aServerOptions served = options();
  served.worker_threads = 1;
  served.head_deadline = std::chrono::milliseconds(60000);
  ListenerThread listener(served);
  ASSERT_TRUE(listener.running()) << listener.error();
  // Two clients that never finish their heads wait without a worker; the others are served.
  platform::Socket silent = open_with(listener.port(), "");
  platform::Socket half = open_with(listener.port(), "GET /a2a/.well-known/agent-card.json");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(listener.port(), kCardRequest).status, 200);
  EXPECT_TRUE(still_waiting(silent));
  EXPECT_TRUE(still_waiting(half));
  listener.stop();

  // With a short head deadline, a client that trickles a byte at a time is cut off anyway.
  served.head_deadline = std::chrono::milliseconds(300);
  ListenerThread strict(served);
  ASSERT_TRUE(strict.running()) << strict.error();
  platform::Socket trickle = open_with(strict.port(), "");
  // More bytes than the deadline's worth of pauses, so the cut comes before the head ends.
  const std::string head = card_request_with_head(200);
  for (char c : head.substr(0, head.size() - 2)) {
    if (platform::socket_send(trickle, &c, 1).count != 1) break;
    std::this_thread::sleep_for(kReadyPause);
  }
  const RawReply cut = parse_reply(read_one_answer(trickle));
  EXPECT_EQ(cut.status, 408) << cut.text;
  EXPECT_EQ(exchange(strict.port(), kCardRequest).status, 200);
}

// Kept by HTTP/1.1's rule: an HTTP/1.1 request unless it says close, an HTTP/1.0 one (or a line
// without a version) only when it asks; the answer otherwise the same, byte for byte.
TEST_F(A2aListener, AConnectionIsKeptUnlessTheClientSaysClose) {
  ListenerThread listener(options());
  ASSERT_TRUE(listener.running()) << listener.error();
  const std::string card = "GET /a2a/.well-known/agent-card.json";
  const std::string plain =
      exchange(listener.port(), card + " HTTP/1.1\r\nConnection: close\r\n\r\n").text;
  ASSERT_NE(plain.find("\r\nConnection: close\r\n"), std::string::npos) << plain;
  std::string expected = plain;
  expected.replace(expected.find("Connection: close"), 17, "Connection: keep-alive");
  const std::string asking = card + " HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";
  const std::vector<std::string> keeping = {
      asking,
      kCardRequest,
      card + " HTTP/1.1\r\nConnection: Upgrade\r\n\r\n",
      card + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      card + "\r\nConnection: keep-alive\r\n\r\n",
  };
  platform::Socket kept = open_with(listener.port(), "");
  for (const std::string& request : keeping) {
    SCOPED_TRACE(request);
    platform::socket_send(kept, request.data(), request.size());
    EXPECT_EQ(read_one_answer(kept), expected) << "the same answer, kept open";
  }
  const std::vector<std::string> closing = {
      card + " HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",
      card + " HTTP/1.1\r\nConnection: CLOSE\r\n\r\n",
      card + " HTTP/1.0\r\n\r\n",
      card + "\r\n\r\n",
  };
  for (const std::string& request : closing) {
    SCOPED_TRACE(request);
    EXPECT_EQ(exchange(listener.port(), request, false).text, plain);
  }
  // The last request on a kept connection says close: answered as always, then closed.
  platform::socket_send(kept, closing[0].data(), closing[0].size());
  EXPECT_EQ(read_one_answer(kept), plain);
  char byte;
  EXPECT_EQ(platform::socket_receive(kept, &byte, 1).count, 0);

  // A JSON-RPC call on a kept connection.
  platform::Socket rpc = open_with(listener.port(), post(get_task_rpc()));
  const RawReply answered = parse_reply(read_one_answer(rpc));
  EXPECT_EQ(answered.status, 200) << answered.text;
  EXPECT_NE(answered.text.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  // One address keeps at most half the workers (4 of 8, one kept so far); past that the
  // answers say close.
  std::vector<platform::Socket> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(open_with(listener.port(), asking));
    EXPECT_EQ(read_one_answer(more.back()), expected) << i;
  }
  platform::Socket over = open_with(listener.port(), asking);
  EXPECT_EQ(read_one_answer(over), plain);
  // An idle kept connection that the client closes ends quietly; the server goes on.
  rpc.close();
  EXPECT_EQ(exchange(listener.port(), kCardRequest).status, 200);
}

// With the linger off, every next request on a kept connection goes through the parking: the
// same answers either way.
TEST_F(A2aListener, AKeptConnectionIsServedWithAndWithoutTheLinger) {
  for (int linger_ms : {0, 50}) {
    SCOPED_TRACE(linger_ms);
    A2aServerOptions served = options();
    served.worker_threads = 1;
    served.keep_alive_linger_ms = linger_ms;
    ListenerThread listener(served);
    ASSERT_TRUE(listener.running()) << listener.error();
    platform::Socket kept = open_with(listener.port(), kCardRequest);
    const std::string first = read_one_answer(kept);
    EXPECT_EQ(parse_reply(first).status, 200) << first;
    platform::socket_send(kept, kCardRequest.data(), kCardRequest.size());
    EXPECT_EQ(read_one_answer(kept), first);
    // A head in two pieces.
    platform::socket_send(kept, kCardRequest.data(), 10);
    // The one worker is free meanwhile.
    EXPECT_EQ(exchange(listener.port(), kCardRequest).status, 200);
    platform::socket_send(kept, kCardRequest.data() + 10, kCardRequest.size() - 10);
    EXPECT_EQ(read_one_answer(kept), first);
  }
}

// A connection queued behind a held worker past its queue deadline is refused by the sweep,
// while the worker is still held.
TEST_F(A2aListener, AnExpiredQueuedConnectionIsRefusedWhileTheWorkerIsHeld) {
  A2aServerOptions served = options();
  served.worker_threads = 1;
  served.transport_deadline = std::chrono::milliseconds(60000);
  served.head_deadline = std::chrono::milliseconds(60000);
  served.max_queued_connections = 4;
  served.queue_deadline = std::chrono::milliseconds(200);
  ListenerThread swept(served);
  ASSERT_TRUE(swept.running()) << swept.error();
  ASSERT_TRUE(served_once(swept.port()));
  // A whole head with its body missing: the worker waits for the body.
  platform::Socket held =
      open_with(swept.port(), "POST /a2a HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
  platform::Socket waiting = open_with(swept.port(), kCardRequest);
  const RawReply expired = parse_reply(read_one_answer(waiting));
  EXPECT_EQ(expired.status, 503) << expired.text;
  EXPECT_EQ(expired.local_code, "TAMREL_A2A_BUSY");
  EXPECT_TRUE(still_waiting(held)) << "the worker was never free";
}

// A push receiver that accepts and never answers holds no one: the push's own SendMessage is
// answered, and so are the card, ListTasks and another client's SendMessage, on this server and
// on a second `a2a serve` of the same state root, all while the receiver still holds the first
// push; then the deliveries are attempted as often as configured and dead-lettered.
TEST_F(A2aListener, APushReceiverThatNeverAnswersHoldsNoRequest) {
  testing::add_agents({testing::sendable_agent("Reviewer", "codex_cli", "s-1")});
  testing::SilentListener receiver;
  A2aServerOptions served = options();
  served.push_retry_delay_ms = 10;
  // Only the release below ends the first attempt, however slow the machine.
  served.push_timeouts.receive = std::chrono::minutes(10);
  ListenerThread listener(served);
  ASSERT_TRUE(listener.running()) << listener.error();
  testing::TempDir output;
  const std::uint16_t second_port = platform::free_loopback_port();
  testing::ServerProcessOptions second_options;
  second_options.argv = {testing::tamrel_program().string(), "a2a", "serve", "--port",
                         std::to_string(second_port)};
  second_options.environment = {{"TAMREL_A2A_TOKEN", std::nullopt}};
  second_options.ready_text = "Tamrel A2A HTTP server listening on ";
  second_options.output_dir = output.path();
  second_options.name = "second-serve";
  testing::ServerProcess second(second_options);
  ASSERT_TRUE(second.ready()) << second.describe();

  int sent = 0;
  const auto rpc = [&](std::uint16_t port, const std::string& token, const std::string& method,
                       const nlohmann::json& params) {
    const std::string body = nlohmann::json{
        {"jsonrpc", "2.0"},
        {"id", ++sent},
        {"method", method},
        {"params", params}}.dump();
    const std::string request =
        "POST /a2a HTTP/1.1\r\nHost: 127.0.0.1\r\nA2A-Version: 1.0\r\nContent-Type: "
        "application/json\r\nAuthorization: Bearer " +
        token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return exchange(port, request);
  };
  const auto message = [&](const nlohmann::json& extra) {
    nlohmann::json params = nlohmann::json::parse(testing::send_body(
        "hello", {{"targetAgent", "Reviewer"}}, {{"messageId", "m-" + std::to_string(sent)}}));
    if (extra.is_object()) params.update(extra);
    return params;
  };
  const auto answered = [](const RawReply& reply) {
    const std::size_t head_end = reply.text.find("\r\n\r\n");
    if (reply.status != 200 || head_end == std::string::npos) return false;
    const nlohmann::json body =
        nlohmann::json::parse(reply.text.substr(head_end + 4), nullptr, false);
    return body.is_object() && body.contains("result");
  };
  const std::filesystem::path attempts = push_delivery_log_path(served);
  // Nothing answered below waited for the push: its attempt has not ended.
  const auto still_held = [&] {
    return receiver.accepted() == 1 && !std::filesystem::exists(attempts);
  };

  const RawReply pushed = rpc(
      listener.port(), testing::kA2aTestToken, "SendMessage",
      message({{"configuration", {{"taskPushNotificationConfig", {{"url", receiver.url()}}}}}}));
  ASSERT_TRUE(answered(pushed)) << pushed.text;
  ASSERT_TRUE(receiver.wait_for_bytes(std::chrono::seconds(30)));
  EXPECT_TRUE(still_held());

  EXPECT_EQ(exchange(listener.port(), kCardRequest).status, 200);
  const RawReply listed =
      rpc(listener.port(), testing::kA2aTestToken, "ListTasks", nlohmann::json::object());
  EXPECT_TRUE(answered(listed)) << listed.text;
  const RawReply other = rpc(listener.port(), testing::kA2aOtherToken, "SendMessage", message({}));
  EXPECT_TRUE(answered(other)) << other.text;
  EXPECT_TRUE(still_held());

  EXPECT_EQ(exchange(second_port, kCardRequest).status, 200);
  const RawReply elsewhere = rpc(second_port, testing::kA2aOtherToken, "SendMessage", message({}));
  EXPECT_TRUE(answered(elsewhere)) << elsewhere.text;
  const RawReply listed_elsewhere =
      rpc(second_port, testing::kA2aOtherToken, "ListTasks", nlohmann::json::object());
  EXPECT_TRUE(answered(listed_elsewhere)) << listed_elsewhere.text;
  EXPECT_TRUE(still_held());

  receiver.release();
  ASSERT_TRUE(server.wait_for_pushes());
  const std::vector<PushDeliveryRecord> queue = load_push_deliveries(push_pending_path(served));
  ASSERT_FALSE(queue.empty());
  for (const PushDeliveryRecord& record : queue) {
    EXPECT_EQ(record.state, "dead_letter") << record.deliveryId;
    EXPECT_EQ(record.attempt, served.push_max_attempts) << record.deliveryId;
  }
  EXPECT_EQ(testing::read_json_lines(attempts).size(),
            queue.size() * static_cast<std::size_t>(served.push_max_attempts));
  EXPECT_EQ(testing::read_json_lines(push_dead_letter_log_path(served)).size(), queue.size());
}

}  // namespace
}  // namespace tamrel
