/*
 * Sends GET and POST requests through the platform's HTTP transfer and turns each outcome into a
 * status, a body and an error text. http_get and http_post both end in send_request, which checks
 * limits, URL and certificate first, so a request that breaks a rule is refused before the
 * transfer starts. It then fills one transfer spec, runs it and words the failure. The
 * http_failure_means_ functions later sort failures by that wording alone, so the texts in
 * http_failure_text and the tests on them must change together.
 */
#include "foundation/http_client.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>

#include "foundation/request_cancellation.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/http_client.h"

namespace tamrel {

namespace {

// Used by send_request in place of the http_failure_text wording when the peer check turns a
// connection down.
constexpr std::string_view kPeerRefused =
    "remote callback socket address was not in approved DNS result set";

// The characters HTTP allows in a header name. A space, a colon or a control character fails, so a
// name cannot end early or break its line.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Accepts tab and printable ASCII. Refusing CR and LF keeps a value from starting a header line of
// its own; bytes above 0x7E are refused too, and an empty text passes.
bool is_field_text(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// Empty when the request keeps every request limit, else the error text.
std::string validate_http_request(const HttpHeaders& headers, const std::string& content_type,
                                  size_t body_size) {
  if (body_size > kHttpMaxRequestBodyBytes) return "HTTP request body exceeds 1 MiB";
  if (content_type.empty() || content_type.size() > kHttpMaxContentTypeBytes ||
      !is_field_text(content_type)) {
    return "HTTP Content-Type contains unsafe characters";
  }
  if (headers.size() > kHttpMaxCallerHeaders) return "HTTP request contains too many headers";
  // The sum starts with the content type, so both share one limit.
  size_t total = content_type.size();
  for (const auto& [name, value] : headers) {
    bool token = !name.empty();
    for (char c : name) token = token && is_tchar(static_cast<unsigned char>(c));
    if (!token || !is_field_text(value)) return "HTTP request header contains unsafe characters";
    // Lowered first, so "HOST" is refused like "host". The Content-Type has its own parameter, and
    // the transfer looks after the rest.
    std::string lower = to_lower_ascii(name);
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
        lower == "host" || lower == "content-type") {
      return "HTTP request may not override transport framing headers";
    }
    // The 4 stands for ": " and the line end: "X-A" with value "b" counts 3 + 1 + 4 = 8.
    total += name.size() + value.size() + 4;
    if (total > kHttpMaxRequestHeaderChars) return "HTTP request headers exceed 32 KiB";
  }
  return {};
}

HttpClientResult failed(std::string error) {
  HttpClientResult result;
  result.error = std::move(error);
  return result;
}

// Each check returns through failed() with its own text; an empty error in the result means the
// transfer completed.
HttpClientResult send_request(const std::string& url, bool post, const std::string& body,
                              const HttpHeaders& headers, const std::string& content_type,
                              const HttpRequestOptions& options) {
  // The limit is applied to the caller's bytes here and again to the repaired text inside
  // http_url_refusal.
  if (url.size() > kHttpMaxUrlBytes) return failed("HTTP URL exceeds 8192 bytes");
  if (std::string error = validate_http_request(headers, content_type, body.size());
      !error.empty()) {
    return failed(std::move(error));
  }

  if (std::string error = platform::load_http_library(); !error.empty()) {
    return failed(std::move(error));
  }
  std::string repaired_url = utf8_repair(url);
  if (std::string refusal = http_url_refusal(repaired_url); !refusal.empty())
    return failed(std::move(refusal));
  // The refusal check has just parsed this same text and found http or https, so the scheme holds
  // a value when it is dereferenced below.
  const std::optional<std::string> scheme = platform::http_url_scheme(repaired_url);

  // Declared at function level so that it outlives the transfer, which works with its handle.
  CertificateContextHolder certificate;
  if (!options.client_certificate_thumbprint.empty()) {
    if (*scheme != "https") {
      return failed("a client certificate may only be used with an HTTPS URL");
    }
    // A lookup that throws becomes an ordinary error result, like the other refusals.
    try {
      certificate = find_certificate_by_thumbprint(
          options.client_certificate_thumbprint, options.client_certificate_store,
          options.client_certificate_location, CertificatePurpose::client_authentication, true);
    } catch (const std::exception& e) {
      return failed(std::string("could not select the client certificate: ") + e.what());
    }
  }

  platform::HttpTransferSpec spec;
  spec.url = repaired_url;
  spec.post = post;
  // A GET sends no Content-Type, although the value was validated above.
  if (post) spec.header_lines.push_back("Content-Type: " + content_type);
  // One Accept line: servers may refuse a repeated header, so a caller's media types join the
  // fixed one as HTTP defines for repeated fields.
  std::vector<std::string> accepted = {"application/json"};
  // A caller's "text/event-stream, application/json" ends up as "application/json,
  // text/event-stream": the fixed type stays first, and blanks and exact repeats are dropped.
  for (const auto& [name, value] : headers) {
    if (to_lower_ascii(name) != "accept") continue;
    for (const std::string& item : split_string(value, ',')) {
      const std::string type = trim_ascii(item);
      if (!type.empty() && std::find(accepted.begin(), accepted.end(), type) == accepted.end())
        accepted.push_back(type);
    }
  }
  spec.header_lines.push_back("Accept: " + join_strings(accepted, ", "));
  bool carries_authorization = false;
  for (const auto& [name, value] : headers) {
    // Already merged into the single line above.
    if (to_lower_ascii(name) == "accept") continue;
    spec.header_lines.push_back(name + ": " + value);
    carries_authorization = carries_authorization || to_lower_ascii(name) == "authorization";
  }
  // Counted again on the finished lines, since the first sum knew neither the merged Accept line
  // nor the name "Content-Type: ". The 2 is the line end, so "Accept: application/json" counts 26.
  size_t block = 0;
  for (const std::string& line : spec.header_lines) block += line.size() + 2;
  if (block > kHttpMaxRequestHeaderChars) return failed("HTTP request headers exceed 32 KiB");

  spec.body = body;
  spec.user_agent = kHttpUserAgent;
  spec.resolve_timeout = options.timeouts.resolve;
  spec.connect_timeout = options.timeouts.connect;
  spec.send_timeout = options.timeouts.send;
  spec.receive_timeout = options.timeouts.receive;
  spec.direct_connection = options.direct_connection;
  spec.follow_redirects = !options.refuse_redirects;
  // Credentials never follow a redirect to another origin.
  spec.same_origin_redirects_only = carries_authorization || certificate.unwrap_handle();
  spec.client_certificate = certificate.unwrap_handle();
  spec.check_revocation = !options.skip_revocation_check;
  if (options.require_approved_peer) {
    // The list is captured by reference, which holds because options outlives the http_transfer
    // call below. With an empty list no peer is approved.
    spec.approve_peer = [&approved = options.approved_peer_addresses](const std::string& peer) {
      return is_approved_peer_address(peer, approved);
    };
  }
  spec.max_header_bytes = kHttpMaxResponseHeaderBytes;
  spec.max_body_bytes = kHttpMaxResponseBodyBytes;
  // The caller's own token wins; without one the request stops along with the request being
  // served.
  spec.stop_token =
      options.stop_token.stop_possible() ? options.stop_token : current_request_stop_token();

  platform::HttpTransferResult transfer = platform::http_transfer(spec);
  HttpClientResult result;
  // Status and body are taken over on failure as well, so a caller must look at error before
  // relying on them.
  result.status_code = transfer.status_code;
  result.body = std::move(transfer.body);
  switch (transfer.failure) {
    case platform::HttpFailure::none:
      break;
    case platform::HttpFailure::peer_refused:
      result.error = kPeerRefused;
      break;
    default:
      result.error = http_failure_text(transfer.failure, transfer.error_code, url);
      break;
  }
  return result;
}

}  // namespace

// Where a system error code is involved, its text comes last, and http_failure_means_time_out
// depends on that. A URL without a readable host is worded as "the server".
std::string http_failure_text(platform::HttpFailure failure, int code, const std::string& url) {
  const std::string host = platform::http_url_host(url).value_or("the server");
  switch (failure) {
    case platform::HttpFailure::none:
      return {};
    case platform::HttpFailure::send:
    // send_request words peer_refused itself, so this case serves direct callers of the function.
    case platform::HttpFailure::peer_refused:
      return "HTTP request to " + host + " failed: " + platform::errno_text(code);
    case platform::HttpFailure::receive:
      return "no HTTP response from " + host + ": " + platform::errno_text(code);
    case platform::HttpFailure::headers_too_large:
      return "HTTP response headers exceed 32 KiB";
    case platform::HttpFailure::read:
      return "reading the HTTP response from " + host + " failed: " + platform::errno_text(code);
    case platform::HttpFailure::read_cut:
      return "the HTTP response from " + host + " ended before it was complete";
    case platform::HttpFailure::body_too_large:
      return "HTTP response body exceeds 4 MiB";
    case platform::HttpFailure::cancelled:
      return "HTTP request to " + host + " was cancelled";
  }
  return {};
}

// Matches the texts for receive, read and read_cut. The cut answer needs both its start and its
// end compared because the host name stands between them. Send failures, cancellation and size
// limits do not match.
bool http_failure_means_no_answer(const std::string& error) {
  return error.starts_with("no HTTP response from ") ||
         error.starts_with("reading the HTTP response from ") ||
         (error.starts_with("the HTTP response from ") &&
          error.ends_with(" ended before it was complete"));
}

// Holds for the send, receive and read failures alike, since each ends with the errno text.
bool http_failure_means_time_out(const std::string& error) {
  return error.ends_with(platform::errno_text(ETIMEDOUT));
}

bool http_failure_means_answer_too_large(const std::string& error) {
  // These two texts contain neither host nor code, so 0 and an empty URL give the exact string to
  // compare with.
  return error == http_failure_text(platform::HttpFailure::body_too_large, 0, "") ||
         error == http_failure_text(platform::HttpFailure::headers_too_large, 0, "");
}

std::string http_url_refusal(const std::string& url) {
  if (url.size() > kHttpMaxUrlBytes) return "HTTP URL exceeds 8192 bytes";
  // Loaded here as well because callers can use this check on its own, before any request has been
  // sent.
  if (std::string error = platform::load_http_library(); !error.empty()) return error;
  const std::string repaired_url = utf8_repair(url);
  std::optional<std::string> scheme = platform::http_url_scheme(repaired_url);
  if (!scheme) return "HTTP URL could not be parsed";
  if (*scheme != "http" && *scheme != "https") return "HTTP URL scheme must be http or https";
  if (platform::http_url_has_user_info(repaired_url))
    return "HTTP URL may not carry user information (user:password@)";
  return {};
}

HttpClientResult http_get(const std::string& url, const HttpHeaders& headers,
                          const HttpRequestOptions& options) {
  // The content type is there to pass validation, which refuses an empty one; a GET does not send
  // it.
  return send_request(url, false, {}, headers, "application/json", options);
}

HttpClientResult http_post(const std::string& url, const std::string& body,
                           const HttpHeaders& headers, const std::string& content_type,
                           const HttpRequestOptions& options) {
  std::string type = trim_ascii(content_type);
  if (type.empty()) type = "application/json";
  return send_request(url, true, body, headers, type, options);
}

// Brings addresses to one spelling for a plain text comparison: " [FE80::1] " becomes "fe80::1".
// Two different notations of the same IPv6 address still count as different.
std::string normalize_peer_address(const std::string& address) {
  std::string text = to_lower_ascii(trim_ascii(address));
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

bool is_approved_peer_address(const std::string& address,
                              const std::vector<std::string>& approved) {
  std::string peer = normalize_peer_address(address);
  // Blank text and "[]" both normalize to nothing; without this check they would match a blank
  // entry in the approved list.
  if (peer.empty()) return false;
  for (const std::string& entry : approved) {
    if (normalize_peer_address(entry) == peer) return true;
  }
  return false;
}

}  // namespace tamrel
