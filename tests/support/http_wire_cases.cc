/*
 * Supplies raw bytes that tests feed to HTTP and TLS servers, each paired with the verdict
 * expected for them. Small builders assemble heads of an exact size, header count or length text
 * for the first table; both head tables are built on first use and then handed out by reference.
 * The TLS openings derive from a ClientHello that OpenSSL writes into memory, so no socket is
 * needed. A last check tells a caller collecting response bytes when the answer is complete.
 */
#include "support/http_wire_cases.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "api/tls_server_stream.h"

namespace tamrel::testing {

namespace {

// `headers` goes in as written, so each line in it must bring its own CRLF; the CRLF added last is
// the blank line that ends the head.
std::string get_with(const std::string& headers) {
  return "GET /x HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n";
}

// The length stays text so that rows can pass values that 64 bits cannot hold, or no number at
// all, such as "5x". No body follows the head.
std::string post_with_length(const std::string& length) {
  return "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + length + "\r\n\r\n";
}

// `total` includes the closing blank line. The start takes 32 bytes and the end 4, so 16384 gives
// 16348 filler bytes. A `total` below 36 would wrap the unsigned subtraction.
std::string head_of_size(std::size_t total) {
  std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
}

// Host is the first header, so the loop adds `count` - 1 more: 100 gives Host and X-H1 to X-H99.
// The names differ, so the count alone is tested.
std::string many_headers(int count) {
  std::string text = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 1; i < count; ++i) text += "X-H" + std::to_string(i) + ": v\r\n";
  return text + "\r\n";
}

}  // namespace

// The head size and header count are tested on both sides of their limits. The length rows also
// fix which verdict wins: "5x" is invalid, but "2000000x" is already too large before its bad
// character and expects 413. Twenty-five zeros pass, so a limit on the number of digits would
// break a row.
const std::vector<HttpHeadCase>& http_head_cases() {
  using namespace std::string_literals;
  // Built once and kept until the program ends, so the returned reference stays valid. Rows with a
  // NUL byte need the `s` suffix: a plain literal converted to std::string would end at the NUL.
  static const std::vector<HttpHeadCase> cases = {
      {"query kept apart", "GET /v1/health?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n", 0, ""},
      {"several spaces", "GET   /x    HTTP/1.1\r\nHost: h\r\n\r\n", 0, ""},
      {"http/1.0 without host", "GET /x HTTP/1.0\r\n\r\n", 0, ""},
      {"bare line feeds inside", "GET /x HTTP/1.1\nHost: h\nA: b\r\n\r\n", 0, ""},
      {"head of 16384", head_of_size(16384), 0, ""},
      {"head of 16385", head_of_size(16385), 431, "HTTP request headers exceeded 16 KiB"},
      {"100 headers", many_headers(100), 0, ""},
      {"101 headers", many_headers(101), 431, "HTTP request contained too many headers"},
      {"too short", "\r\n\r", 400, "HTTP request headers are incomplete"},
      {"two bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", 400,
       "HTTP request headers are incomplete"},
      {"empty head", "\r\n\r\n", 400, "HTTP request line is missing"},
      {"two words", "GET /x\r\nHost: h\r\n\r\n", 400, "HTTP request line is invalid"},
      {"four words", "GET /x HTTP/1.1 more\r\nHost: h\r\n\r\n", 400,
       "HTTP request line is invalid"},
      {"http/2.0", "GET /x HTTP/2.0\r\nHost: h\r\n\r\n", 400, "HTTP request line is invalid"},
      {"lower-case method", "get /x HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       "HTTP method or request target is invalid"},
      {"absolute form", "GET http://h/x HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       "HTTP method or request target is invalid"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       "HTTP method or request target is invalid"},
      {"NUL in target", "GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n"s, 400,
       "HTTP method or request target is invalid"},
      {"DEL in target", "GET /a\x7f HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       "HTTP method or request target is invalid"},
      {"target of 8193", "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       "HTTP method or request target is invalid"},
      {"folded line", get_with(" continued\r\n"), 400,
       "HTTP folded or empty header line is not accepted"},
      {"empty line by bare LF", "GET /x HTTP/1.1\r\nHost: h\n\nA: b\r\n\r\n", 400,
       "HTTP folded or empty header line is not accepted"},
      {"no colon", get_with("Broken\r\n"), 400, "HTTP header line is malformed"},
      {"colon first", get_with(": v\r\n"), 400, "HTTP header line is malformed"},
      {"blank before colon", get_with("Name : v\r\n"), 400, "HTTP header name or value is invalid"},
      {"separator in name", get_with("Na(me: v\r\n"), 400, "HTTP header name or value is invalid"},
      {"NUL in value", "GET /x HTTP/1.1\r\nHost: h\r\nA: x\0y\r\n\r\n"s, 400,
       "HTTP header name or value is invalid"},
      // A repeated list header is one header; a repeat of one that must be single is refused.
      {"list header twice", get_with("Accept: a/b\r\naccept: */*\r\nX-A: 1\r\nx-a: 2\r\n"), 0, ""},
      {"second host", get_with("host: other\r\n"), 400, "duplicate HTTP headers are not accepted"},
      {"two authorizations", get_with("Authorization: Bearer a\r\nauthorization: Bearer b\r\n"),
       400, "duplicate HTTP headers are not accepted"},
      {"own header other case", get_with("X-Tamrel-Request-Id: 1\r\nx-tamrel-request-id: 2\r\n"),
       400, "duplicate HTTP headers are not accepted"},
      {"two versions", get_with("A2A-Version: 1.0\r\nA2A-Version: 0.3\r\n"), 400,
       "duplicate HTTP headers are not accepted"},
      {"no host", "GET /x HTTP/1.1\r\n\r\n", 400, "HTTP/1.1 Host header is required"},
      {"empty host", "GET /x HTTP/1.1\r\nHost:  \r\n\r\n", 400, "HTTP/1.1 Host header is required"},
      {"chunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Transfer-Encoding is not supported"},
      {"chunked beside length",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400, "Transfer-Encoding is not supported"},
      {"two lengths other case",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\n", 400,
       "duplicate HTTP headers are not accepted"},
      {"length +5", post_with_length("+5"), 400, "HTTP Content-Length is invalid"},
      {"length 5x", post_with_length("5x"), 400, "HTTP Content-Length is invalid"},
      {"length 1048577", post_with_length("1048577"), 413, "HTTP request body exceeds 1 MiB"},
      {"length 2000000x", post_with_length("2000000x"), 413, "HTTP request body exceeds 1 MiB"},
      {"twenty nines", post_with_length(std::string(20, '9')), 413,
       "HTTP request body exceeds 1 MiB"},
      {"2^63", post_with_length("9223372036854775808"), 413, "HTTP request body exceeds 1 MiB"},
      {"2^64", post_with_length("18446744073709551616"), 413, "HTTP request body exceeds 1 MiB"},
      {"leading zero run", post_with_length("0000000000000000000000000"), 0, ""},
      {"post without length", "POST /x HTTP/1.1\r\nHost: h\r\n\r\n", 411,
       "Content-Length is required for this method"},
      {"patch with empty length", "PATCH /x HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", 411,
       "Content-Length is required for this method"},
      {"get with length 0", get_with("Content-Length: 0\r\n"), 0, ""},
      {"get with a body", get_with("Content-Length: 2\r\n"), 400,
       "request body is not accepted for this method"},
      {"head with a body", "HEAD /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\n", 400,
       "request body is not accepted for this method"},
  };
  return cases;
}

// The two servers may judge the same bytes differently, so a row holds both answers. A length of
// 2^64, for example, is too large for the API (413) but an invalid length for the A2A listener
// (400).
const std::vector<MalformedHeadCase>& malformed_head_cases() {
  const std::string post = "POST /a2a HTTP/1.1\r\nHost: h\r\n";
  const std::string duplicate = "duplicate HTTP headers are not accepted";
  const std::string chunked = "Transfer-Encoding is not supported";
  const std::string bad_line = "HTTP request line is invalid";
  std::string many = "GET /a2a HTTP/1.1\r\nHost: h\r\n";
  // With Host these hundred lines make 101 headers; the row adds the closing blank line.
  for (int i = 1; i <= 100; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  const std::string pad_start = "GET /a2a HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  // The long head counts its 16385 bytes before the closing blank line, unlike head_of_size(): 35
  // bytes of start and 16350 of filler, 16389 with the end. The length 8388609 is 8 MiB plus one.
  // Rows copy the local strings above, which end with the call.
  static const std::vector<MalformedHeadCase> cases = {
      {"two Content-Length headers", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       400, duplicate, 400, "TAMREL_A2A_CONTENT_LENGTH_INVALID"},
      {"two Content-Length headers that disagree",
       post + "Content-Length: 5\r\ncontent-length: 0\r\n\r\nhello", 400, duplicate, 400,
       "TAMREL_A2A_CONTENT_LENGTH_INVALID"},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400, chunked,
       400, "TAMREL_A2A_TRANSFER_ENCODING_UNSUPPORTED"},
      {"chunked beside a length",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", 400, chunked, 400,
       "TAMREL_A2A_TRANSFER_ENCODING_UNSUPPORTED"},
      {"chunked, then blanked by a second line",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\nContent-Length: 0\r\n\r\n", 400,
       duplicate, 400, "TAMREL_A2A_TRANSFER_ENCODING_UNSUPPORTED"},
      {"HTTP/9.9", "POST /a2a HTTP/9.9\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 400, bad_line, 400,
       "TAMREL_A2A_REQUEST_LINE_INVALID"},
      {"HTTP/2.0", "GET /a2a HTTP/2.0\r\nHost: h\r\n\r\n", 400, bad_line, 400,
       "TAMREL_A2A_REQUEST_LINE_INVALID"},
      {"lower-case version", "GET /a2a http/1.1\r\nHost: h\r\n\r\n", 400, bad_line, 400,
       "TAMREL_A2A_REQUEST_LINE_INVALID"},
      {"request line of one word", "GET\r\nHost: h\r\n\r\n", 400, bad_line, 400,
       "TAMREL_A2A_REQUEST_LINE_INVALID"},
      {"target of 8193 bytes", "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       400, "HTTP method or request target is invalid", 414, "TAMREL_A2A_TARGET_TOO_LARGE"},
      {"101 headers", many + "\r\n", 431, "HTTP request contained too many headers", 431,
       "TAMREL_A2A_TOO_MANY_HEADERS"},
      {"head of 16385 bytes", pad_start + std::string(16385 - pad_start.size(), 'p') + "\r\n\r\n",
       431, "HTTP request headers exceeded 16 KiB", 431, "TAMREL_A2A_HEADERS_TOO_LARGE"},
      {"Content-Length +5", post + "Content-Length: +5\r\n\r\nhello", 400,
       "HTTP Content-Length is invalid", 400, "TAMREL_A2A_CONTENT_LENGTH_INVALID"},
      {"Content-Length 2^64", post + "Content-Length: 18446744073709551616\r\n\r\n", 413,
       "HTTP request body exceeds 1 MiB", 400, "TAMREL_A2A_CONTENT_LENGTH_INVALID"},
      {"Content-Length above both limits", post + "Content-Length: 8388609\r\n\r\n", 413,
       "HTTP request body exceeds 1 MiB", 413, "TAMREL_A2A_BODY_TOO_LARGE"},
  };
  return cases;
}

// Runs a client handshake between two memory buffers. The input is empty, so the handshake writes
// its ClientHello to `out` and stops for want of a reply; that stop is expected, so its result is
// not examined.
std::string tls_client_hello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object owns both buffers from here on: they are not freed separately, and `out` must
  // be read before SSL_free.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  std::string hello(BIO_ctrl_pending(out), '\0');
  if (!hello.empty()) BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

std::vector<HostileTlsCase> hostile_tls_cases() {
  const std::string client_hello = tls_client_hello();
  std::string random_bytes(4096, '\0');
  // A fixed pattern keeps the case repeatable. The low eight bits of i * 131 + 7 give 7, 138, 13
  // and so on; a TLS handshake record would start with 22.
  for (std::size_t i = 0; i < random_bytes.size(); ++i)
    random_bytes[i] = static_cast<char>(i * 131 + 7);
  // Two rows send this same half. In one the client then closes, and the server sees the
  // connection end; in the other it stays, and the server's own read has to give up.
  const std::string cut = client_hello.substr(0, client_hello.size() / 2);
  // The last row keeps five bytes, the size of a TLS record header, and pads with 'x' to one byte
  // above kTlsInputCapBytes.
  return {
      {"plain http", kPlainHealthRequest, true, "TLS handshake failed with OpenSSL error 0x"},
      {"random bytes", random_bytes, true, "TLS handshake failed with OpenSSL error 0x"},
      {"cut hello", cut, true, "TLS peer closed the connection"},
      {"stalled hello", cut, false,
       "reading from the TLS client failed: resource temporarily unavailable (errno 11)"},
      {"1 MiB + 1", client_hello.substr(0, 5) + std::string(kTlsInputCapBytes + 1 - 5, 'x'), true,
       ""},
  };
}

// The length must lie inside the head, so the same words in a body do not count. The 16 skips
// "Content-Length: ", matched in this exact spelling. For "HTTP/1.1 200 OK" with only a length of
// 5, the blank line is found at 34, so 34 + 4 + 5 = 43 bytes are needed.
bool holds_whole_http_answer(const std::string& received) {
  const std::size_t head_end = received.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::size_t length_at = received.find("Content-Length: ");
  return length_at != std::string::npos && length_at < head_end &&
         received.size() >= head_end + 4 + std::stoul(received.substr(length_at + 16));
}

}  // namespace tamrel::testing
