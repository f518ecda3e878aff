// The HTTP+JSON routes for messages, tasks and push-notification configurations, and the request
// readers both bindings share: the ListTasks query, the task and push-configuration paths, the
// bounded integer and the binding of an agent-scoped send to its endpoint agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "a2a/server/http_response.h"
#include "a2a/server/request_context.h"
#include "a2a/server/send_params.h"
#include "a2a/tasks/task_store.h"
#include "foundation/http/http_message.h"
#include "registry/agent_record.h"

namespace tamrel {

struct A2aPushConfigPath {
  bool collection = false;  // "/tasks/{id}/pushNotificationConfigs"
  bool item = false;        // "/tasks/{id}/pushNotificationConfigs/{configId}"
  std::string task_id;
  std::string config_id;
};

// The routes in their fixed order; what none of them takes is "A2A route not found".
HttpResponse handle_a2a_http_routes(const A2aRequestContext& context);

// "/tasks/{id}:cancel" and "/tasks/{id}:subscribe" with a non-empty id.
bool is_a2a_cancel_path(std::string_view routing_path);
bool is_a2a_subscribe_path(std::string_view routing_path);
A2aPushConfigPath parse_push_config_path(std::string_view routing_path);
// The id after "/tasks/", without a ":cancel" or ":subscribe" suffix; empty for other paths.
std::string task_id_from_path(std::string_view routing_path);
// Decimal digits only, within [minimum, maximum]; `value` is written only on success.
bool parse_bounded_int(std::string_view text, int64_t minimum, int64_t maximum, int64_t& value);
std::optional<std::string> list_tasks_query_from_http(const HttpRequest& request,
                                                      A2aListTasksQuery& query);
std::optional<std::string> list_tasks_query_from_jsonrpc_params(std::string_view params_json,
                                                                A2aListTasksQuery& query);
std::optional<std::string> apply_list_tasks_query_values(
    A2aListTasksQuery& query, std::string_view context_id, std::string_view status,
    std::string_view page_token, std::string_view status_timestamp_after,
    const std::optional<std::string>& page_size, const std::optional<std::string>& history_length,
    const std::optional<std::string>& include_artifacts);
// An agent-scoped endpoint sends only to its own agent.
std::optional<std::string> bind_send_to_scoped_agent(A2aSendParams& params,
                                                     const AgentRecord& agent);

}  // namespace tamrel
