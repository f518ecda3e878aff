// Request heads and TLS openings that the API transport accepts or refuses, shared by the reader
// and TLS stream tests and by the tests that send them to a live server.
#pragma once

#include <string>
#include <vector>

namespace tamrel::testing {

struct HttpHeadCase {
  std::string name;
  std::string bytes;
  int status;  // 0: accepted
  std::string error;
};

const std::vector<HttpHeadCase>& http_head_cases();

// Heads that both HTTP servers refuse, with each server's answer: the API's status and error
// text, the A2A listener's status and local code. The first rows are the ambiguous framings.
struct MalformedHeadCase {
  std::string name;
  std::string bytes;
  int api_status;
  std::string api_error;
  int a2a_status;
  std::string a2a_code;
};

const std::vector<MalformedHeadCase>& malformed_head_cases();

// A request line and head that a plain HTTP client sends first.
inline constexpr const char* kPlainHealthRequest =
    "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct HostileTlsCase {
  std::string name;
  std::string bytes;
  bool close_after;          // the client closes once the bytes are sent
  std::string error_prefix;  // of the server's handshake error
};

// A TLS client's first flight (its ClientHello), as OpenSSL writes it.
std::string tls_client_hello();

// Built around a real ClientHello, which some cases cut short.
std::vector<HostileTlsCase> hostile_tls_cases();

// Whether `received` holds a whole answer: its head and the body its Content-Length gives.
bool holds_whole_http_answer(const std::string& received);

}  // namespace tamrel::testing
