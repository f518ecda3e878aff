// The 0.3 HTTP+JSON binding: its routes sit under "/v1" and its bodies are the protobuf JSON
// form (message parts under "content", push configurations named "tasks/{id}/…/{configId}"
// with the configuration nested). Requests are read into the 1.0 form the routes serve and
// their answers written back.
#pragma once

#include <string>
#include <string_view>

namespace tamrel {

// A request target, or the rest of an agent's or provider's path, under "/v1" (after an "/a2a"
// mount): where 0.3 clients find the binding.
bool is_v03_http_json_target(std::string_view target);

// `routing_path` is the path without "/v1". Text that is no JSON object, and the answers of
// routes whose bodies have no 0.3 form of their own, are kept as they are.
std::string v03_http_json_request_body(std::string_view method, std::string_view routing_path,
                                       std::string_view body);
std::string v03_http_json_response_body(std::string_view method, std::string_view routing_path,
                                        std::string_view body);

}  // namespace tamrel
