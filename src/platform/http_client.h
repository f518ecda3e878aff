// One outbound HTTP(S) request per call on libcurl: fixed caps, redirect rules, an optional
// client certificate, a check of the connected peer before any request byte is sent, and a stop
// token that every wait of the transfer hears.
// libcurl is loaded on the first call, so a command that never speaks HTTP does not pay for its
// chain of libraries at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/cert_store.h"

namespace tamrel::platform {

// Loads libcurl unless it is loaded; empty when it is, else why it could not be (a failed load
// is not retried). Every call below loads it too.
std::string load_http_library();
// Tests load another file in its place (empty: libcurl again) on the next call.
void set_http_library_file_for_testing(const std::string& file);

// The lower-case scheme of an absolute URL (any scheme), or nullopt when it is no URL or libcurl
// cannot be loaded.
std::optional<std::string> http_url_scheme(const std::string& url);
// The lower-case host libcurl would connect to (IPv6 without brackets), or nullopt when it reads
// no URL there or cannot be loaded.
std::optional<std::string> http_url_host(const std::string& url);
// True when the URL's authority carries user-info ("user:pass@"), which is never sent.
bool http_url_has_user_info(const std::string& url);

enum class HttpFailure {
  none,
  send,               // before the request went out (resolve, connect, TLS)
  receive,            // before the response head was complete
  read,               // while reading the body
  read_cut,           // the body ended before its announced length
  peer_refused,       // the connected address failed the approval predicate
  headers_too_large,  // response head above max_header_bytes
  body_too_large,     // response body above max_body_bytes
  cancelled,          // the stop token was stopped before the transfer ended
};

struct HttpTransferSpec {
  std::string url;
  bool post = false;
  // Another method word (PATCH, PUT, DELETE) sent with the body as a POST would be; empty: GET,
  // or POST with `post`.
  std::string method;
  // "Name: value", sent in this order; a blank value is sent as an empty header.
  std::vector<std::string> header_lines;
  std::string body;
  std::string user_agent;
  std::chrono::milliseconds resolve_timeout{5000};
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds send_timeout{10000};
  std::chrono::milliseconds receive_timeout{10000};
  bool direct_connection = false;
  bool follow_redirects = true;
  // A request carrying credentials returns a redirect to another origin as it came.
  bool same_origin_redirects_only = false;
  const CertificateContext* client_certificate = nullptr;  // with its key beside it
  bool check_revocation = true;
  // Called with the connected IP address text; false refuses before the request is sent.
  std::function<bool(const std::string&)> approve_peer;
  std::size_t max_header_bytes = 32768;
  std::size_t max_body_bytes = 4194304;
  // A stop ends the transfer in any phase (resolve, connect, TLS handshake, send, receive, body)
  // within a wait slice, whatever time-out is left.
  std::stop_token stop_token;
};

struct HttpTransferResult {
  int status_code = 0;
  std::string body;
  HttpFailure failure = HttpFailure::none;
  int error_code = 0;  // errno-style code for send, receive and read failures; ECANCELED
};

inline constexpr int kMaxRedirects = 10;

// When libcurl cannot be loaded: a send failure with error code ELIBACC.
HttpTransferResult http_transfer(const HttpTransferSpec& spec);

}  // namespace tamrel::platform
