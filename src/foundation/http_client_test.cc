/*
 * Checks http_get and http_post over real loopback sockets, judging a call both by its returned
 * result and by what the far end recorded. LoopbackServer answers through a handler and keeps its
 * connections in arrival order, so later checks in a test count on top of earlier requests;
 * SilentListener takes connections and never answers. Refusal tests prove that nothing went out by
 * an empty or unchanged connection list. The HTTPS tests share a fixture that points the
 * certificate stores at a temporary directory, where certificates and revocation lists are
 * installed between requests.
 */
#include "foundation/http_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stop_token>
#include <thread>

#include "foundation/request_cancellation.h"

#include "platform/http_client.h"
#include "support/loopback_server.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tamrel {
namespace {

using testing::http_response;
using testing::LoopbackServer;
using testing::ReceivedConnection;
using testing::SilentListener;

// A handler returns the whole raw response; an empty optional instead leaves the client waiting
// without an answer, as the time-out test uses it.
std::optional<std::string> ok_handler(const std::string&) {
  return http_response(200, "ok");
}

// The request head without its body.
std::string head_of(const ReceivedConnection& connection) {
  // Adding 2 keeps the CRLF that ends the last header line, so a search for "Name: value\r\n"
  // finds the last header as well. The request must contain the blank line that ends a head.
  return connection.request.substr(0, connection.request.find("\r\n\r\n") + 2);
}

// Base options for the loopback tests, asking for a direct connection so that a proxy set on the
// test machine does not come between client and server.
HttpRequestOptions direct() {
  HttpRequestOptions options;
  options.direct_connection = true;
  return options;
}

TEST(HttpClient, GetSendsFixedAndCallerHeadersInNameOrder) {
  LoopbackServer server(
      [](const std::string&) { return http_response(201, "{\"a\":1}", {"X-Extra: yes"}); });
  // The headers are listed out of order on purpose: HttpHeaders is a std::map, so they are walked
  // as Accept, X-A, X-B. The tab inside the X-A value must arrive unchanged.
  HttpClientResult result = http_get(
      server.url("/path?q=1"), {{"X-B", "2"}, {"Accept", "text/plain"}, {"X-A", "1\t1"}}, direct());
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.status_code, 201);
  EXPECT_EQ(result.body, "{\"a\":1}");

  std::string head = head_of(server.wait_for_connections(1).at(0));
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  EXPECT_EQ(head.rfind("GET /path?q=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("User-Agent: Tamrel/0.1\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Type"), std::string::npos);
  // The caller's Accept joins the fixed one on a single line: servers may refuse a repeated one.
  size_t accept = head.find("Accept: application/json, text/plain\r\n");
  size_t a = head.find("X-A: 1\t1\r\n");
  size_t b = head.find("X-B: 2\r\n");
  ASSERT_NE(accept, std::string::npos) << head;
  // Without this check a missing X-B would give npos, the largest size_t, and a < b would pass.
  // X-A needs no such check: if it is missing, a is npos and a < b fails.
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(head.find("Accept:", accept + 1), std::string::npos) << head;
  EXPECT_LT(accept, a);
  EXPECT_LT(a, b);

  // A URL without a path asks for "/".
  http_get(server.url(""), {}, direct());
  EXPECT_EQ(server.wait_for_connections(2).at(1).request.rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

// libcurl reads "Name:" with no value as "remove this header"; a caller's empty or blank value
// must still arrive as an empty header.
TEST(HttpClient, EmptyAndBlankHeaderValuesArriveAsEmptyHeaders) {
  LoopbackServer server(ok_handler);
  HttpClientResult result =
      http_get(server.url("/"), {{"X-Empty", ""}, {"X-Blank", " \t "}, {"X-Set", "v"}}, direct());
  EXPECT_EQ(result.error, "");
  const std::string head = head_of(server.wait_for_connections(1).at(0));
  for (const char* name : {"X-Empty", "X-Blank"}) {
    // The leading CRLF ties the match to the start of a line, so the name cannot be found inside
    // another header's value.
    const std::size_t at = head.find(std::string("\r\n") + name + ":");
    ASSERT_NE(at, std::string::npos) << name << "\n" << head;
    // The search starts at at + 2 because at itself points to a CRLF, which would otherwise be
    // found again.
    const std::size_t end = head.find("\r\n", at + 2);
    // Cuts out what follows the colon and accepts nothing or spaces only. With at = 50 and the 7
    // characters of X-Empty, the value starts at 60; if the line ends there, end is 60 and the
    // length is 60 - 50 - 3 - 7 = 0.
    EXPECT_EQ(head.substr(at + 2 + std::strlen(name) + 1, end - at - 3 - std::strlen(name))
                  .find_first_not_of(' '),
              std::string::npos)
        << head;
  }
  EXPECT_NE(head.find("\r\nX-Set: v\r\n"), std::string::npos);
}

TEST(HttpClient, PostSendsBodyWithTrimmedOrDefaultContentType) {
  LoopbackServer server(ok_handler);
  // A content type of blanks and a tab counts as absent and becomes application/json; the next
  // call shows that a real one loses only its outer blanks.
  EXPECT_EQ(http_post(server.url("/in"), "{\"x\":true}", {}, "  \t ", direct()).error, "");
  EXPECT_EQ(http_post(server.url("/in"), "a=b", {}, " text/plain; charset=utf-8 ", direct()).error,
            "");
  std::vector<ReceivedConnection> seen = server.wait_for_connections(2);
  EXPECT_EQ(seen[0].request.rfind("POST /in HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(seen[0].request.find("Content-Type: application/json\r\n"), std::string::npos);
  // The JSON body is 10 characters long, so the last 10 bytes of the request must be exactly that
  // body, with nothing after it.
  EXPECT_EQ(seen[0].request.substr(seen[0].request.size() - 10), "{\"x\":true}");
  EXPECT_NE(seen[1].request.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  // With an Expect: 100-continue header the client would hold the body back while it waits for an
  // interim answer, which many simple servers never send.
  EXPECT_EQ(seen[0].request.find("Expect:"), std::string::npos);
}

TEST(HttpClient, RequestLimitsRefuseBeforeAnyConnection) {
  LoopbackServer server(ok_handler);
  const std::string base = server.url("/");
  HttpHeaders many;
  // Gives 101 distinct names, X-H1000 to X-H1100, one more than kHttpMaxCallerHeaders. Dropping
  // the first leaves exactly 100 for the request that must pass.
  for (int i = 0; i < 101; ++i) many["X-H" + std::to_string(1000 + i)] = "v";
  HttpHeaders hundred = many;
  hundred.erase(hundred.begin());

  struct Case {
    std::string name;
    std::string url;
    std::string body;
    HttpHeaders headers;
    std::string content_type;
    std::string error;
  };
  std::vector<Case> cases = {
      {"long url",
       base + std::string(8193 - base.size(), 'a'),
       "",
       {},
       "",
       "HTTP URL exceeds 8192 bytes"},
      {"big body", base, std::string(1048577, 'b'), {}, "", "HTTP request body exceeds 1 MiB"},
      {"type control",
       base,
       "",
       {},
       "text/plain\x01",
       "HTTP Content-Type contains unsafe characters"},
      {"type long",
       base,
       "",
       {},
       std::string(257, 't'),
       "HTTP Content-Type contains unsafe characters"},
      {"101 headers", base, "", many, "", "HTTP request contains too many headers"},
      {"name blank",
       base,
       "",
       {{"X Y", "1"}},
       "",
       "HTTP request header contains unsafe characters"},
      {"name empty", base, "", {{"", "1"}}, "", "HTTP request header contains unsafe characters"},
      {"name utf8",
       base,
       "",
       {{"X-\xc3\xa9", "1"}},
       "",
       "HTTP request header contains unsafe characters"},
      {"value lf",
       base,
       "",
       {{"X-A", "a\nInjected: 1"}},
       "",
       "HTTP request header contains unsafe characters"},
      {"host",
       base,
       "",
       {{"HOST", "evil"}},
       "",
       "HTTP request may not override transport framing headers"},
      {"length",
       base,
       "",
       {{"content-LENGTH", "1"}},
       "",
       "HTTP request may not override transport framing headers"},
      {"type",
       base,
       "",
       {{"Content-Type", "x/y"}},
       "",
       "HTTP request may not override transport framing headers"},
      {"header total",
       base,
       "",
       {{"X-Big", std::string(32760, 'v')}},
       "",
       "HTTP request headers exceed 32 KiB"},
      {"ftp", "ftp://127.0.0.1/file", "", {}, "", "HTTP URL scheme must be http or https"},
      {"no url", "not a url", "", {}, "", "HTTP URL could not be parsed"},
      {"user info",
       "http://user:pass@" + base.substr(7),
       "",
       {},
       "",
       "HTTP URL may not carry user information (user:password@)"},
      {"user only",
       "http://user@" + base.substr(7),
       "",
       {},
       "",
       "HTTP URL may not carry user information (user:password@)"},
      {"empty user info",
       "http://@" + base.substr(7),
       "",
       {},
       "",
       "HTTP URL may not carry user information (user:password@)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_post(c.url, c.body, c.headers,
                        c.content_type.empty() ? "application/json" : c.content_type, direct())
                  .error,
              c.error)
        << c.name;
  }
  // The URL is plain http, so the refusal must speak of the scheme and not of a failed certificate
  // selection.
  HttpRequestOptions with_certificate = direct();
  with_certificate.client_certificate_thumbprint = std::string(40, 'A');
  EXPECT_EQ(http_get(base, {}, with_certificate).error,
            "a client certificate may only be used with an HTTPS URL");
  // All the refused calls above aimed at this server or at no usable address; an empty list shows
  // that none of them got as far as connecting.
  EXPECT_TRUE(server.connections().empty());

  // Exactly at the limits the request goes out.
  EXPECT_EQ(http_get(base + std::string(8192 - base.size(), 'a'), {}, direct()).error, "");
  // Body size and header count are both at their maximum in one request, so neither limit may be
  // off by one.
  EXPECT_EQ(http_post(base, std::string(1048576, 'b'), hundred, "application/json", direct()).error,
            "");
  EXPECT_EQ(server.wait_for_connections(2).size(), 2u);
}

TEST(HttpClient, ResponseCapsKeepStatusAndPartialBody) {
  const size_t limit = kHttpMaxResponseBodyBytes;
  // Picks the response by path; the space after each path makes the match exact. "/cut" announces
  // 100 bytes but sends the 9 of "only-part", and any other path gets a header of more than 33000
  // bytes, past the 32768 limit.
  LoopbackServer server([&](const std::string& request) -> std::optional<std::string> {
    if (request.find("GET /exact ") == 0) return http_response(200, std::string(limit, 'x'));
    if (request.find("GET /over ") == 0) return http_response(206, std::string(limit + 1, 'y'));
    if (request.find("GET /cut ") == 0) {
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly-part");
    }
    return http_response(200, "", {"X-Fill: " + std::string(33000, 'h')});
  });
  HttpClientResult exact = http_get(server.url("/exact"), {}, direct());
  EXPECT_EQ(exact.error, "");
  EXPECT_EQ(exact.body.size(), limit);

  HttpClientResult over = http_get(server.url("/over"), {}, direct());
  EXPECT_EQ(over.error, "HTTP response body exceeds 4 MiB");
  EXPECT_EQ(over.status_code, 206);
  // How much of an oversized body is kept is not fixed: it must be something, at most the limit,
  // and made only of bytes the server sent.
  EXPECT_FALSE(over.body.empty());
  EXPECT_LE(over.body.size(), limit);
  EXPECT_EQ(over.body.find_first_not_of('y'), std::string::npos);

  HttpClientResult cut = http_get(server.url("/cut"), {}, direct());
  EXPECT_EQ(cut.error, "the HTTP response from 127.0.0.1 ended before it was complete");
  EXPECT_EQ(cut.status_code, 200);
  EXPECT_EQ(cut.body, "only-part");

  HttpClientResult big_head = http_get(server.url("/head"), {}, direct());
  EXPECT_EQ(big_head.error, "HTTP response headers exceed 32 KiB");
  // The status stays 0 here, unlike in the body cases above, because the response head was never
  // accepted as a whole.
  EXPECT_EQ(big_head.status_code, 0);
}

TEST(HttpClient, TimeoutsAndRefusedConnectionsNameTheStep) {
  // This server accepts the connection and the request but sends nothing, so it is the receive
  // step that runs out of time.
  LoopbackServer silent([](const std::string&) { return std::nullopt; });
  HttpRequestOptions options = direct();
  options.timeouts = {std::chrono::milliseconds(100), std::chrono::milliseconds(100),
                      std::chrono::milliseconds(100), std::chrono::milliseconds(100)};
  auto start = std::chrono::steady_clock::now();
  HttpClientResult result = http_get(silent.url("/"), {}, options);
  EXPECT_EQ(result.error, "no HTTP response from 127.0.0.1: connection timed out (errno 110)");
  EXPECT_EQ(result.status_code, 0);
  // The bound leaves room for a slow machine yet lies below the default 10-second receive limit,
  // so it also proves that the shortened time-outs were used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  int closed_port = 0;
  {
    // Borrows a port that was just in use: when the block ends the server is destroyed, and
    // connecting to its port is refused at once instead of timing out.
    LoopbackServer gone(ok_handler);
    closed_port = gone.port();
  }
  EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, direct()).error,
            "HTTP request to 127.0.0.1 failed: connection refused (errno 111)");
}

// Time-outs no test waits out: a call that ends is ended by its stop.
HttpRequestOptions never_timing_out() {
  // Ten minutes per phase is far beyond the 60-second kStopGuard, so a client that misses its stop
  // is caught by the guard and cannot look as if it had ended by itself.
  HttpRequestOptions options = direct();
  const std::chrono::milliseconds long_wait = std::chrono::minutes(10);
  options.timeouts = {long_wait, long_wait, long_wait, long_wait};
  return options;
}

// Only keeps a client that does not hear its stop from hanging the test.
constexpr std::chrono::seconds kStopGuard{60};

// Waits for a call ended by a stop; a call still running at the guard is freed by closing what
// it waits on, and fails the test.
HttpClientResult stopped_call(std::future<HttpClientResult>& call, SilentListener& listener) {
  // The order matters: get() blocks until the call ends, so a stuck call must first be freed by
  // release(). ADD_FAILURE records the failure without leaving the function, which lets that
  // release happen.
  if (call.wait_for(kStopGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the request did not hear its stop";
    listener.release();
  }
  return call.get();
}

// A stop ends a request in whichever wait it is: the connect that gets no answer to its SYN,
// the TLS handshake and the response that never come.
TEST(HttpClient, AStopEndsEveryWaitWithACancelledResult) {
  // The https case may consult the certificate stores, so their base directories are moved to a
  // temporary place and the machine's own stores play no part.
  testing::TempDir temp;
  testing::ScopedEnv config("XDG_CONFIG_HOME", (temp / "config").string());
  testing::ScopedEnv programdata("PROGRAMDATA", (temp / "programdata").string());
  struct Case {
    const char* wait;
    SilentListener::Mode mode;
    const char* scheme;
  };
  // The last two cases share a mode and differ only by scheme: over https the client sends its
  // hello and waits in the handshake, over http it sends the request and waits for the response.
  const Case cases[] = {
      {"connect", SilentListener::Mode::backlog_full, "http"},
      {"tls handshake", SilentListener::Mode::accept_and_hold, "https"},
      {"receive", SilentListener::Mode::accept_and_hold, "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    SilentListener listener(c.mode);
    std::stop_source stop;
    HttpRequestOptions options = never_timing_out();
    options.stop_token = stop.get_token();
    // The lambda holds listener and options by reference. The future is declared after them and
    // therefore destroyed first, and a future from std::async waits for its thread, so the call
    // cannot outlive what it uses.
    std::future<HttpClientResult> call = std::async(
        std::launch::async, [&] { return http_get(listener.url(c.scheme, "/card"), {}, options); });
    if (c.mode == SilentListener::Mode::accept_and_hold) {
      // The request (or the TLS hello) arrived: the client now waits for an answer.
      EXPECT_TRUE(listener.wait_for_bytes(kStopGuard));
    } else {
      // A dropped SYN leaves nothing to wait for; a stop before the connect ends the call too.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop.request_stop();
    const HttpClientResult result = stopped_call(call, listener);
    // All three waits must give the same text, with status 0 and no body, so callers need not know
    // which phase was interrupted.
    EXPECT_EQ(result.error, "HTTP request to 127.0.0.1 was cancelled");
    EXPECT_EQ(result.status_code, 0);
    EXPECT_EQ(result.body, "");
  }
}

// A request without a token of its own stops with the request the process serves; a stop that
// came first sends nothing.
TEST(HttpClient, TheServedRequestsCancelStopsItsRequests) {
  SilentListener listener;
  std::stop_source already;
  already.request_stop();
  HttpRequestOptions stopped = never_timing_out();
  stopped.stop_token = already.get_token();
  EXPECT_EQ(http_post(listener.url(), "{}", {}, "", stopped).error,
            "HTTP request to 127.0.0.1 was cancelled");
  // Zero accepted connections shows that a token stopped beforehand is noticed before connecting,
  // not merely during the first wait.
  EXPECT_EQ(listener.accepted(), 0u);

  std::stop_source served;
  // The scope is opened on the test's thread while the request runs on another one, so the served
  // request's token has to be found across threads.
  const CurrentRequestScope scope(served.get_token());
  std::future<HttpClientResult> call = std::async(std::launch::async, [&] {
    return http_post(listener.url(), "{}", {}, "", never_timing_out());
  });
  // Waiting for the first bytes makes sure that the stop reaches a request already under way; the
  // case of a stop that came first was covered above.
  EXPECT_TRUE(listener.wait_for_bytes(kStopGuard));
  served.request_stop();
  EXPECT_EQ(stopped_call(call, listener).error, "HTTP request to 127.0.0.1 was cancelled");

  // Its own token wins over the served request's, cancelled or not.
  std::stop_source own;
  // At this point the served request's token is already stopped and its scope still open. A
  // request that fell back to it would be cancelled, so an "ok" answer proves that its own token
  // was used.
  HttpRequestOptions with_own = direct();
  with_own.stop_token = own.get_token();
  LoopbackServer server(ok_handler);
  const HttpClientResult answered = http_get(server.url("/"), {}, with_own);
  EXPECT_EQ(answered.error, "");
  EXPECT_EQ(answered.body, "ok");
}

TEST(HttpClient, RedirectsFollowOnlyWhereAllowed) {
  // A second server on another port is another origin, even though the host is the same 127.0.0.1.
  LoopbackServer other(ok_handler);
  const std::string elsewhere = other.url("/landed");
  // The blanks around each path match the request target exactly, whatever the method.
  LoopbackServer server([&](const std::string& request) -> std::optional<std::string> {
    if (request.find(" /away ") != std::string::npos) {
      return http_response(302, "moved", {"Location: " + elsewhere});
    }
    if (request.find(" /here ") != std::string::npos) {
      return http_response(303, "see", {"Location: /final"});
    }
    if (request.find(" /creds ") != std::string::npos) {
      return http_response(302, "moved", {"Location: http://u:p@" + elsewhere.substr(7)});
    }
    if (request.find(" /loop ") != std::string::npos) {
      return http_response(302, "", {"Location: /loop"});
    }
    if (request.find(" /keep ") != std::string::npos) {
      return http_response(307, "", {"Location: /final"});
    }
    // Reached for "/final". The body is the text before the first blank, that is the method, so
    // the client's result tells whether a redirected POST arrived as GET or POST.
    return http_response(200, request.substr(0, request.find(' ')));
  });

  HttpRequestOptions refuse = direct();
  refuse.refuse_redirects = true;
  HttpClientResult refused = http_get(server.url("/away"), {}, refuse);
  // A refused redirect is not an error: the caller gets the 302 and its body like any other
  // answer.
  EXPECT_EQ(refused.error, "");
  EXPECT_EQ(refused.status_code, 302);
  EXPECT_EQ(refused.body, "moved");

  // Credentials never travel to another origin: the redirect comes back as it came.
  HttpClientResult with_token =
      http_get(server.url("/away"), {{"authorization", "Bearer secret"}}, direct());
  // The header name was given in lower case, so credentials must be recognised whatever the case
  // of their name.
  EXPECT_EQ(with_token.status_code, 302);
  EXPECT_TRUE(other.connections().empty());

  // A redirect that would send user-info as credentials is not followed either.
  EXPECT_EQ(http_get(server.url("/creds"), {}, direct()).status_code, 302);
  EXPECT_TRUE(other.connections().empty());

  // The same redirect as before, now without credentials, is followed; this shows that the
  // Authorization header was what held it back.
  HttpClientResult followed = http_get(server.url("/away"), {}, direct());
  EXPECT_EQ(followed.status_code, 200);
  EXPECT_EQ(followed.body, "ok");
  EXPECT_EQ(other.wait_for_connections(1).size(), 1u);

  // Same origin keeps the token; 303 turns a POST into a GET, 307 keeps it.
  HttpClientResult see_other =
      http_post(server.url("/here"), "{}", {{"Authorization", "Bearer secret"}}, "", direct());
  EXPECT_EQ(see_other.status_code, 200);
  EXPECT_EQ(see_other.body, "GET");
  EXPECT_EQ(http_post(server.url("/keep"), "{}", {}, "", direct()).body, "POST");

  // Counting first keeps the check independent of the requests made above. The loop then adds 11
  // connections, the first request and ten followed redirects, and ends in an error instead of
  // returning the last 302.
  size_t before = server.connections().size();
  EXPECT_EQ(http_get(server.url("/loop"), {}, direct()).error,
            "no HTTP response from 127.0.0.1: input/output error (errno 5)");
  EXPECT_EQ(server.wait_for_connections(before + 11).size(), before + 11);
}

TEST(HttpClient, UnapprovedPeerNeverReceivesTheRequest) {
  LoopbackServer server(ok_handler);
  HttpRequestOptions options = direct();
  options.require_approved_peer = true;
  const std::string refused = "remote callback socket address was not in approved DNS result set";

  // An empty list approves nobody rather than everybody, and the second list holds other loopback
  // addresses, which must not pass for 127.0.0.1.
  for (const std::vector<std::string>& approved :
       {std::vector<std::string>{}, std::vector<std::string>{"127.0.0.2", "::1"}}) {
    options.approved_peer_addresses = approved;
    HttpClientResult result = http_post(server.url("/hook"), "secret body",
                                        {{"Authorization", "Bearer secret"}}, "", options);
    EXPECT_EQ(result.error, refused);
    EXPECT_EQ(result.status_code, 0);
    EXPECT_EQ(result.body, "");
  }
  // The peer matches the second entry, and only once its outer blanks are trimmed.
  options.approved_peer_addresses = {"10.0.0.1", "  127.0.0.1 "};
  HttpClientResult approved = http_post(server.url("/hook"), "body", {}, "", options);
  EXPECT_EQ(approved.error, "");
  EXPECT_EQ(approved.body, "ok");

  // The two refused calls did connect, since the peer's address is checked on the open socket, but
  // their recorded requests are empty: neither the token nor the body was sent.
  std::vector<ReceivedConnection> seen = server.wait_for_connections(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].request, "");
  EXPECT_EQ(seen[1].request, "");
  EXPECT_NE(seen[2].request.find("body"), std::string::npos);
}

// libcurl is loaded on the first request; a library that cannot be loaded fails each request
// with its reason, and pointing the loader back at libcurl makes requests work again.
TEST(HttpClient, UnloadableHttpLibraryFailsEveryRequestWithItsReason) {
  LoopbackServer server(ok_handler);
  const std::string missing = "libtamrel-no-such-http-library.so.0";
  platform::set_http_library_file_for_testing(missing);
  const std::string reason = "could not load the HTTP library " + missing + ": ";
  const HttpClientResult get = http_get(server.url("/"), {}, direct());
  const HttpClientResult post = http_post(server.url("/"), "{}", {}, "", direct());
  platform::HttpTransferSpec spec;
  spec.url = server.url("/");
  // One level down, the platform call reports the same failure as the code ELIBACC, without the
  // text that http_get builds.
  EXPECT_EQ(platform::http_transfer(spec).error_code, ELIBACC);
  // The chosen library file outlasts a single call, so it must be put back before the next request
  // and before other tests in this process. The results gathered above are checked afterwards.
  platform::set_http_library_file_for_testing("");
  EXPECT_EQ(get.error.rfind(reason, 0), 0u) << get.error;
  // The search starts behind the prefix, so the file name must appear a second time, in the
  // loader's own explanation.
  EXPECT_NE(get.error.find(missing, reason.size()), std::string::npos) << get.error;
  EXPECT_EQ(post.error, get.error);
  EXPECT_EQ(get.status_code, 0);

  const HttpClientResult again = http_get(server.url("/"), {}, direct());
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.status_code, 200);
  // Only the last request is counted: the failed ones ended before any connection was made.
  EXPECT_EQ(server.wait_for_connections(1).size(), 1u);
}

TEST(HttpClient, PeerAddressesCompareNormalized) {
  struct Case {
    std::string peer;
    std::vector<std::string> approved;
    bool match;
  };
  std::vector<Case> cases = {
      {"::1", {"[::1]"}, true},
      {"FE80::1", {" fe80::1 "}, true},
      {"127.0.0.1", {"127.0.0.1 "}, true},
      {"127.0.0.1", {}, false},
      {"", {""}, false},
      {"127.0.0.1", {"127.0.0.10"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_approved_peer_address(c.peer, c.approved), c.match) << c.peer;
  }
  EXPECT_EQ(normalize_peer_address("[]"), "");
  // A lone bracket is not a pair and stays, whereas "[]" above loses both and becomes empty.
  EXPECT_EQ(normalize_peer_address("["), "[");
}

// Gives each HTTPS test its own certificate authority, certificates and empty stores. The order of
// the members matters: temp comes before the variables whose paths are built from it, and ca
// before the two certificates, because issue() signs with ca while the members are still being
// initialised.
class HttpsClientTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (temp / "config").string()};
  testing::ScopedEnv programdata{"PROGRAMDATA", (temp / "programdata").string()};
  testing::TestCertificate ca = testing::make_test_ca();
  testing::TestCertificate server_certificate = issue("server", {"serverAuth"}, {"127.0.0.1"});
  testing::TestCertificate client_certificate = issue("client", {"clientAuth"}, {});

  testing::TestCertificate issue(const std::string& name, std::vector<std::string> usages,
                                 std::vector<std::string> ips) {
    testing::CertificateSpec spec;
    spec.common_name = name;
    spec.extended_key_usage = std::move(usages);
    spec.ip_addresses = std::move(ips);
    return ca.issue(spec);
  }
  // Must lie under the same directory that XDG_CONFIG_HOME names above, or the client would not
  // see what a test installs.
  std::filesystem::path store(const std::string& name) {
    return testing::user_store_dir(temp / "config", name);
  }
  // Left to each test to call, so that a request can also be made while the authority is still
  // unknown.
  void trust_test_ca() { testing::install_certificate(store("ROOT"), "ca", ca, false); }
};

TEST_F(HttpsClientTest, ServerIsTrustedThroughTheRootStore) {
  LoopbackServer server(ok_handler, testing::LoopbackTls{&server_certificate, nullptr});
  HttpClientResult untrusted = http_get(server.url("/"), {}, direct());
  // Only the prefix is compared, since the rest is the TLS failure's own wording.
  EXPECT_EQ(untrusted.error.rfind("HTTP request to 127.0.0.1 failed: ", 0), 0u) << untrusted.error;

  trust_test_ca();
  // The same URL now succeeds within the same process, so newly installed roots must take effect
  // on the next request.
  HttpClientResult trusted = http_get(server.url("/"), {}, direct());
  EXPECT_EQ(trusted.error, "");
  EXPECT_EQ(trusted.body, "ok");

  // A revoked server certificate fails once its issuer's CRL is in the CRL folder.
  testing::write_file(store("CRL") / "ca.pem", ca.crl_pem({client_certificate.serial()}));
  // The list names only the client certificate's serial, so the server still passes: a revocation
  // list by itself does no harm. The next write replaces it with one that names the server.
  EXPECT_EQ(http_get(server.url("/"), {}, direct()).error, "");
  testing::write_file(store("CRL") / "ca.pem", ca.crl_pem({server_certificate.serial()}));
  EXPECT_EQ(
      http_get(server.url("/"), {}, direct()).error.rfind("HTTP request to 127.0.0.1 failed: ", 0),
      0u);
  // The revoking list is still in place; success here comes from skip_revocation_check alone.
  HttpRequestOptions skip = direct();
  skip.skip_revocation_check = true;
  EXPECT_EQ(http_get(server.url("/"), {}, skip).error, "");
}

TEST_F(HttpsClientTest, RedirectNeverDowngradesToHttp) {
  trust_test_ca();
  LoopbackServer plain(ok_handler);
  const std::string target = plain.url("/plain");
  LoopbackServer server(
      [&](const std::string&) -> std::optional<std::string> {
        return http_response(301, "moved", {"Location: " + target});
      },
      testing::LoopbackTls{&server_certificate, nullptr});
  // The request carries no credentials, so the step from https to http alone must be what stops
  // the redirect, which comes back as a plain 301.
  HttpClientResult result = http_get(server.url("/"), {}, direct());
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.status_code, 301);
  EXPECT_EQ(result.body, "moved");
  EXPECT_TRUE(plain.connections().empty());
}

TEST_F(HttpsClientTest, ClientCertificateChosenByThumbprintIsPresented) {
  trust_test_ca();
  // Both certificates lie in the same store, so the thumbprint has to pick the right one; the
  // recorded subject below shows which was presented.
  testing::install_certificate(store("MY"), "client", client_certificate, true);
  testing::install_certificate(store("MY"), "server", server_certificate, true);
  // Giving the authority as the second TLS value makes the server demand a client certificate
  // issued by it; the other tests pass nullptr there.
  LoopbackServer server(ok_handler, testing::LoopbackTls{&server_certificate, &ca});

  HttpRequestOptions options = direct();
  options.client_certificate_thumbprint = client_certificate.thumbprint();
  HttpClientResult result = http_get(server.url("/"), {}, options);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.body, "ok");
  ASSERT_EQ(server.wait_for_connections(1).size(), 1u);
  EXPECT_EQ(server.connections()[0].client_subject, "client");

  HttpClientResult without = http_get(server.url("/"), {}, direct());
  // The text is left open because under TLS 1.3 a client can finish its side of the handshake
  // before the server rejects the missing certificate, so the failure may surface in a later step.
  EXPECT_NE(without.error, "");
  EXPECT_EQ(without.status_code, 0);

  // Wrong-role and unknown certificates are refused before any connection.
  size_t connections = server.wait_for_connections(2).size();
  options.client_certificate_thumbprint = server_certificate.thumbprint();
  EXPECT_EQ(http_get(server.url("/"), {}, options).error,
            "could not select the client certificate: certificate is not valid for TLS "
            "client authentication");
  // The authority's certificate is installed, but in ROOT; the lookup covers only the chosen
  // store, MY.
  options.client_certificate_thumbprint = ca.thumbprint();
  EXPECT_EQ(http_get(server.url("/"), {}, options).error,
            "could not select the client certificate: certificate " + ca.thumbprint() +
                " was not found in current-user/MY (2)");
  // The thumbprint no longer matters here: nothing was created under the temporary PROGRAMDATA
  // directory, so opening the machine store fails before any search.
  options.client_certificate_location = CertificateStoreLocation::local_machine;
  EXPECT_EQ(http_get(server.url("/"), {}, options).error,
            "could not select the client certificate: opening the certificate store failed: no "
            "such file or directory (errno 2)");
  EXPECT_EQ(server.connections().size(), connections);
}

}  // namespace
}  // namespace tamrel
