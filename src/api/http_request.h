// One parsed inbound HTTP request, as the HTTP servers hand it to the routers.
#pragma once

#include <map>
#include <string>

namespace tamrel {

struct HttpRequest {
  // Upper-case method word.
  std::string method;
  // The path, without the query.
  std::string target;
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

}  // namespace tamrel
