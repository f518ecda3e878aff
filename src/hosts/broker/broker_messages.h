// The broker's messages: the request envelope the machine service sends and the caller it
// names, the router input built from them, the response document sent back and the client's
// acknowledgement.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "a2a/server/client_registry.h"
#include "a2a/server/http_response.h"
#include "a2a/server/server_options.h"
#include "foundation/http/http_message.h"

namespace tamrel {

struct UserBrokerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
  A2aPrincipal principal;
  std::string endpoint_url;
  bool valid = false;
};

// Never throws; on failure `valid` is false and `error` (when given) says why.
UserBrokerRequest parse_user_broker_request(std::string_view text, std::string* error = nullptr);
// Nothing when a member has the wrong JSON type.
std::optional<A2aPrincipal> parse_broker_principal(const nlohmann::json& principal);

// The router input of a valid envelope. The state files lie in "a2a" under `state_root`.
HttpRequest user_broker_http_request(const UserBrokerRequest& request);
A2aServerOptions user_broker_server_options(const UserBrokerRequest& request,
                                            const std::filesystem::path& state_root);

// Compact, keys in sorted order; throws nlohmann's type error for text that is not UTF-8.
std::string write_user_broker_response(const HttpResponse& response);
bool check_user_broker_ack(std::string_view text, std::string* error = nullptr);

}  // namespace tamrel
