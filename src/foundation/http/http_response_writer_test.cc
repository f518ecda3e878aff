/*
 * Checks the writer's exact wire text, its keep-alive decision, its reason phrases and its timed
 * send. The formatting tests compare whole strings, so a change in header order or spacing fails
 * them. The keep-alive cases go through the real request reader first, which ties the decision to
 * the headers as that reader stores them. The send test runs over a connected socket pair, and its
 * steps build on each other: the buffer filled in one step is still full in the next.
 */
#include "foundation/http/http_response_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/http/http_request_reader.h"

namespace tamrel {
namespace {

// Leaves the content type and the headers at the defaults of HttpResponse, for the tests to
// override.
HttpResponse json_answer(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

TEST(HttpResponseWriter, WireFormat) {
  HttpResponse response = json_answer(200, "{}");
  // Five of the six entries name framing headers in varied case or with a leading space and must
  // vanish. X-Extra stays with its tab, and the length is 2, counted from "{}", not the 999 given
  // here.
  response.headers = {{"Content-Length", "999"},    {" Content-Length", "99"},
                      {"connection", "keep-alive"}, {"Transfer-Encoding", "chunked"},
                      {"CONTENT-TYPE", "x"},        {"X-Extra", "v\tw"}};
  EXPECT_EQ(format_http_response(response),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Extra: v\tw\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");

  HttpResponse events;
  events.status = 200;
  // Padding and mixed case must not hide an event stream: the type is trimmed, keeps its capitals,
  // and no Content-Length is written.
  events.content_type = "  Text/Event-Stream ";
  events.body = "data: x\n\n";
  EXPECT_EQ(format_http_response(events),
            "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream\r\nConnection: close\r\n\r\n"
            "data: x\n\n");

  HttpResponse a2a_type = json_answer(404, "{}");
  a2a_type.content_type = "application/a2a+json";
  EXPECT_EQ(format_http_response(a2a_type),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/a2a+json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");

  HttpResponse blank_type = json_answer(404, "");
  // A type of blanks counts as none, and an empty body still announces its length as 0.
  blank_type.content_type = " ";
  EXPECT_EQ(format_http_response(blank_type),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

// Persistent by HTTP/1.1's rule, read from the request as the reader gives it.
TEST(HttpResponseWriter, WhichRequestsKeepTheirConnection) {
  // A complete request head as raw bytes, and whether its connection should persist.
  struct Case {
    std::string head;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, TE\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: \r\n\r\n", true},
      // "close" is a whole token, in any case, anywhere in the list.
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: TE ,  Close \r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: closed\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Connection: close\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alived\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    HttpReadState state;
    std::optional<HttpReadResult> read = take_http_request_bytes(state, c.head, HttpReadRules{});
    // ASSERT leaves the test when parsing fails, because the next line dereferences both values.
    ASSERT_TRUE(read && read->request) << c.head;
    EXPECT_EQ(http_request_keeps_connection(*read->request), c.kept) << c.head;
  }
  // A request made in code names no version: kept only when it asks.
  HttpRequest made;
  EXPECT_FALSE(http_request_keeps_connection(made));
  made.headers["connection"] = "keep-alive";
  EXPECT_TRUE(http_request_keeps_connection(made));
}

TEST(HttpResponseWriter, ReasonPhrases) {
  // The last three statuses have no entry in the table and take its default.
  const std::vector<std::pair<int, std::string>> phrases = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {411, "Length Required"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {299, "Internal Server Error"},
      {999, "Internal Server Error"},
      {-1, "Internal Server Error"}};
  for (const auto& [status, phrase] : phrases) EXPECT_EQ(http_status_text(status), phrase);
  EXPECT_TRUE(format_http_response(json_answer(201, "")).starts_with("HTTP/1.1 201 Created\r\n"));
  EXPECT_TRUE(format_http_response(json_answer(299, ""))
                  .starts_with("HTTP/1.1 299 Internal Server Error\r\n"));
}

TEST(HttpResponseWriter, SendsWholeAndGivesUpOnAReaderThatStops) {
  platform::Socket server, client;
  ASSERT_TRUE(platform::make_socket_pair(server, client).ok());
  // Short socket timeouts bring a blocked send back to the loop, where the deadline can be
  // noticed.
  ASSERT_TRUE(platform::set_socket_timeouts(server, 10, 10).ok());
  const std::string bytes(200000, 'r');
  std::string received;
  // The reader must run beside the send: nothing else empties the socket, and the bytes may not
  // fit its buffer.
  std::thread reader([&] {
    char chunk[8192];
    for (;;) {
      platform::SocketIo io = platform::socket_receive(client, chunk, sizeof chunk);
      if (io.count <= 0) break;
      received.append(chunk, static_cast<std::size_t>(io.count));
      // The server end stays open, so no end of stream would arrive; the count has to tell the
      // reader it is done.
      if (received.size() == bytes.size()) break;
    }
  });
  std::string error;
  EXPECT_TRUE(send_http_response(server, bytes, error, nullptr));
  // The string is shared without a lock, so it may be looked at here just because the thread has
  // ended.
  reader.join();
  EXPECT_EQ(received, bytes);

  // Nobody reads: the socket buffer fills and the shortened deadline ends the send.
  std::string stuck(8 * 1024 * 1024, 's');
  EXPECT_FALSE(send_http_response(server, stuck, error, nullptr, std::chrono::milliseconds(50)));
  // Which text appears depends on where the deadline is noticed: at the top of the loop, or right
  // after a retryable send failure, which then reports the socket's own error.
  EXPECT_TRUE(error == "HTTP response send timed out" || error.starts_with("send failed: "))
      << error;

  platform::CancelEvent stop;
  // Set before the call, so the loop gives up before it offers the first byte to the full socket.
  stop.set();
  EXPECT_FALSE(send_http_response(server, "x", error, &stop));
  EXPECT_EQ(error, "server is stopping");

  client.close();
  // This call has the long default timeout, so the failure has to come from the closed peer and
  // not from the clock.
  EXPECT_FALSE(send_http_response(server, stuck, error, nullptr));
  EXPECT_TRUE(error.starts_with("send failed: ")) << error;  // no SIGPIPE either
}

}  // namespace
}  // namespace tamrel
