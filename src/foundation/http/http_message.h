// The records of one inbound HTTP request and of its answer, shared by every HTTP server here
// (the A2A listener, the API server and the carriers that hand requests to the A2A router).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tamrel {

struct HttpRequest {
  // The method word as sent (the strict reader accepts only upper-case letters).
  std::string method;
  // The path, without the query.
  std::string target;
  // "HTTP/1.1" or "HTTP/1.0" as read; empty for a lenient request line without one.
  std::string version;
  // Lower-cased names, trimmed values, ordered by name.
  std::map<std::string, std::string> headers;
  std::string body;
  // Dotted IPv4 text of the connected peer, set by the connection handler.
  std::string remote_address;
  std::string tls_client_thumbprint;
  std::string tls_client_principal;
  bool from_trusted_proxy = false;
  // The text after the first "?" of the request target; the routers read A2A query
  // parameters from it.
  std::string query;
};

struct HttpResponse {
  int status = 500;
  std::string content_type = "application/json";
  // Ordered by the name exactly as stored; the writer skips Content-Type, Content-Length,
  // Connection and Transfer-Encoding, which the response carries itself.
  std::map<std::string, std::string> headers;
  std::string body;
};

HttpResponse init_http_response();
// Takes over the content type, headers and body; the source keeps its status and is left with
// an empty content type, no headers and an empty body.
HttpResponse move_http_response(HttpResponse& source);

// The value of the header with this name (lower-cased for the lookup), or empty.
std::string request_header_value(const std::map<std::string, std::string>& headers,
                                 std::string_view name);

}  // namespace tamrel
