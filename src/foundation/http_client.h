// Every outbound HTTP(S) request of the system: one synchronous request per call with fixed
// limits, a JSON accept header, and options for proxy, redirects, approved peers and a TLS
// client certificate from the certificate stores. Failures come back in the result, never thrown.
// A request ends early when its stop token, or else the served request's, is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/certificates.h"
#include "platform/http_client.h"

namespace tamrel {

struct HttpClientResult {
  int32_t status_code = 0;
  std::string body;
  std::string error;
};

inline constexpr std::chrono::milliseconds kHttpResolveTimeout{5000};
inline constexpr std::chrono::milliseconds kHttpConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kHttpSendTimeout{10000};
inline constexpr std::chrono::milliseconds kHttpReceiveTimeout{10000};

struct HttpTimeouts {
  std::chrono::milliseconds resolve = kHttpResolveTimeout;
  std::chrono::milliseconds connect = kHttpConnectTimeout;
  std::chrono::milliseconds send = kHttpSendTimeout;
  std::chrono::milliseconds receive = kHttpReceiveTimeout;
};

struct HttpRequestOptions {
  bool direct_connection = false;
  bool refuse_redirects = false;
  bool require_approved_peer = false;
  bool skip_revocation_check = false;
  std::vector<std::string> approved_peer_addresses;
  std::string client_certificate_thumbprint;
  std::string client_certificate_store = "MY";
  CertificateStoreLocation client_certificate_location = CertificateStoreLocation::current_user;
  HttpTimeouts timeouts;  // the fixed values; tests shorten them
  // Without a token of its own, a request stops when the request the process serves (an MCP tool
  // call) is cancelled.
  std::stop_token stop_token;
};

// Sent in ascending order of their names.
using HttpHeaders = std::map<std::string, std::string>;

inline constexpr const char* kHttpUserAgent = "Tamrel/0.1";
inline constexpr size_t kHttpMaxUrlBytes = 8192;
inline constexpr size_t kHttpMaxRequestBodyBytes = 1048576;
inline constexpr size_t kHttpMaxContentTypeBytes = 256;
inline constexpr size_t kHttpMaxCallerHeaders = 100;
inline constexpr size_t kHttpMaxRequestHeaderChars = 32768;
inline constexpr size_t kHttpMaxResponseHeaderBytes = 32768;
inline constexpr size_t kHttpMaxResponseBodyBytes = 4194304;

// What a failed transfer to `url` says, by the phase that failed: "HTTP request to <host>
// failed: connection refused (errno 111)", "no HTTP response from <host>: …", "HTTP request to
// <host> was cancelled".
std::string http_failure_text(platform::HttpFailure failure, int code, const std::string& url);
// Whether such a text says the request went out and no whole answer came back.
bool http_failure_means_no_answer(const std::string& error);
// Whether it says the transfer ran out of its time.
bool http_failure_means_time_out(const std::string& error);
// Whether it says an answer came that is larger than the client reads.
bool http_failure_means_answer_too_large(const std::string& error);
// Why http_get and http_post refuse this URL before any connection (length, a URL libcurl
// cannot read, a scheme other than http or https, user information), or empty.
std::string http_url_refusal(const std::string& url);
HttpClientResult http_get(const std::string& url, const HttpHeaders& headers,
                          const HttpRequestOptions& options = {});

// A content type that is blank after trimming is sent as "application/json".
HttpClientResult http_post(const std::string& url, const std::string& body,
                           const HttpHeaders& headers, const std::string& content_type,
                           const HttpRequestOptions& options = {});

// Trimmed, lower-cased, and without one pair of enclosing square brackets.
std::string normalize_peer_address(const std::string& address);
// True when the normalized address is non-empty and equals some normalized entry.
bool is_approved_peer_address(const std::string& address, const std::vector<std::string>& approved);

}  // namespace tamrel
