// The parameters of an A2A SendMessage, read the same way from an HTTP+JSON body and from the
// params of the JSON-RPC methods "SendMessage" and "message/send", and their validation. Only
// text is accepted: text parts, output mode "text/plain".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "a2a/server/http_response.h"

namespace tamrel {

struct A2aSendParams {
  std::string task_id;
  // True when the task id came only from the message's "taskId": the client continues a task.
  bool task_id_from_message = false;
  std::string context_id;
  std::string message_id;
  std::string target_agent_id;
  std::string target_agent;
  // Set from the authenticated caller.
  std::string requester_client_id;
  std::string requester_agent;
  std::string requester_node = "local";
  bool requester_bound = false;
  std::string requester_principal;
  // The message's text parts joined by line feeds: the body delivered.
  std::string message_text;
  // Each text part as sent, kept whole in the task's history.
  std::vector<std::string> message_parts;
  // Beside each of those parts, its "mediaType" and "metadata" when it has them.
  std::vector<nlohmann::json> message_part_extras;
  // The history of a referenced task, set by the existing-task check.
  nlohmann::json task_history = nlohmann::json::array();
  std::optional<int32_t> history_length;
  bool strict = true;
};

// The parameters, or the first problem of the request as an English message.
struct A2aSendParamsRead {
  std::optional<A2aSendParams> params;
  std::string error;
};

// Checks and reads the parameters in one pass over a document parsed with the request.
A2aSendParamsRead read_send_message_params(const nlohmann::json& params);
// The same two steps over a text, for callers that hold only the text. Parsing never fails:
// what cannot be read stays empty or unset.
A2aSendParams parse_send_message_params(std::string_view params_json);
// The first problem of the request as an English message; nullopt when it is acceptable.
std::optional<std::string> validate_send_message_params(std::string_view params_json);
std::optional<std::string> validate_send_message_parts(std::string_view message_json);
// The first non-blank "text" string of the message's parts, trimmed (the create road's first
// message).
std::string first_text_part(std::string_view message_json);
// The messages that report an unsupported content type (a non-text part, named, or no text/plain
// output mode) rather than an invalid request.
bool is_content_type_send_error(std::string_view message);
// 400 "TAMREL_A2A_SEND_INVALID" with the message.
HttpResponse send_invalid_http_response(std::string_view message);

}  // namespace tamrel
