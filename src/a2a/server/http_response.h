// One HTTP answer of the A2A server and of the HTTPS API handlers that share it.
#pragma once

#include <map>
#include <string>

namespace tamrel {

struct HttpResponse {
  int status = 500;
  std::string content_type = "application/json";
  // Ordered by the name exactly as stored; writers skip Content-Type, Content-Length and
  // Connection, which the response carries itself.
  std::map<std::string, std::string> headers;
  std::string body;
};

}  // namespace tamrel
