// The task, message and push-configuration operations that the HTTP+JSON routes and the
// JSON-RPC layer share. Each refusal carries its answer in both bindings, fixed where it is
// raised; the bindings only read their parameters and write the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "a2a/server/http_response.h"
#include "a2a/server/request_context.h"

namespace tamrel {

struct A2aFailure {
  int status = 400;
  std::string local_code;
  std::string message;
  int rpc_code = -32602;
  // Empty where the JSON-RPC answer uses the same text as the HTTP+JSON one.
  std::string rpc_local_code;
  std::string rpc_message;
};

// Either a failure or the answer's JSON text.
struct A2aOutcome {
  std::optional<A2aFailure> failure;
  std::string body;
};

HttpResponse http_failure_response(const A2aFailure& failure);
HttpResponse jsonrpc_failure_response(std::string_view id_json, const A2aFailure& failure);
A2aFailure scope_denied_failure(std::string_view message);

// The extended Agent Card of the endpoint: its agent, its provider factory, else the gateway;
// with the members of `protocol_version` only.
std::string extended_agent_card_json(const A2aRequestContext& context,
                                     std::string_view protocol_version);

// The task as a SendMessage answers it, before the binding wraps it. `params` is the parameters
// as parsed with the request (null when there are none; a string holds their text); the text
// overload parses its text once.
A2aOutcome send_gateway_message_operation(const A2aRequestContext& context,
                                          const nlohmann::json* params);
A2aOutcome send_gateway_message_operation(const A2aRequestContext& context,
                                          std::string_view params_json);
A2aOutcome create_agent_operation(const A2aRequestContext& context, std::string_view params_json);
// `reason_source` is the JSON text whose "reason" (or metadata.reason) explains the cancel.
A2aOutcome cancel_task_operation(const A2aRequestContext& context, std::string_view task_id,
                                 std::string_view reason_source);
// The stored task text of a task the caller may read. A task still working at an external A2A
// agent asks the agent beside the read when it is due (the next read takes the answer).
A2aOutcome find_visible_task_operation(const A2aRequestContext& context, std::string_view task_id);
// The same asks for the listed tasks still working at external agents, by id.
void ask_agents_of_listed_tasks(const A2aRequestContext& context,
                                const std::vector<std::string>& task_ids);

A2aOutcome create_push_config_operation(const A2aRequestContext& context, std::string_view task_id,
                                        std::string_view params_json);
A2aOutcome get_push_config_operation(const A2aRequestContext& context, std::string_view task_id,
                                     std::string_view config_id);
A2aOutcome list_push_configs_operation(const A2aRequestContext& context, std::string_view task_id);
A2aOutcome delete_push_config_operation(const A2aRequestContext& context, std::string_view task_id,
                                        std::string_view config_id);

}  // namespace tamrel
