// A2A over JSON-RPC 2.0: the envelope and its id rules, batches and notifications, the method
// names of protocol versions 1.0 and 0.3, and the dispatch to the shared operations. Every
// answer is HTTP 200 except the empty 204 of notifications.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "a2a/server/client_registry.h"
#include "a2a/server/http_response.h"
#include "a2a/server/server_options.h"
#include "a2a/tasks/agent_cards.h"
#include "foundation/http/http_message.h"
#include "registry/agent_record.h"

namespace tamrel {

// `body` is the request's body as the router parsed it; `agent` and `factory` are the endpoint's
// scope, or null.
HttpResponse handle_a2a_jsonrpc(const HttpRequest& request, const nlohmann::json& body,
                                const std::filesystem::path& registry_path,
                                const std::filesystem::path& events_log_path,
                                const A2aServerOptions& options, const A2aPrincipal& principal,
                                const AgentRecord* agent, const A2aProviderFactory* factory);
// One JSON-RPC request object, `message`, of the request.
HttpResponse dispatch_a2a_jsonrpc_request(const HttpRequest& request, const nlohmann::json& message,
                                          const std::filesystem::path& registry_path,
                                          const std::filesystem::path& events_log_path,
                                          const A2aServerOptions& options,
                                          const A2aPrincipal& principal, const AgentRecord* agent,
                                          const A2aProviderFactory* factory);

// null, a quoted string, or an optionally negative run of decimal digits.
bool is_valid_jsonrpc_id_text(std::string_view id_text);
// A refusal of the request as a whole (its version, its content type) for the id its body
// carries; an id that is not a string, a number or null makes it an invalid request with id
// null, as the body's own checks answer it.
HttpResponse jsonrpc_request_error_response(std::string_view body, int code,
                                            std::string_view message, std::string_view local_code);
bool has_jsonrpc_string_method(std::string_view json_text);
bool is_jsonrpc_notification(std::string_view json_text);
// Known to some protocol version, implemented in none (streaming, subscribe).
bool is_unimplemented_jsonrpc_method(std::string_view method);
std::string json_first_string_field(std::string_view json_text, std::string_view first_key,
                                    std::string_view second_key);
// A string member's text, any other member's compact JSON trimmed; none when both are absent.
std::optional<std::string> json_either_field_text(std::string_view json_text,
                                                  std::string_view first_key,
                                                  std::string_view second_key);

}  // namespace tamrel
