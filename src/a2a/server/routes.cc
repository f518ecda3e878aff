/*
 * Chooses the operation for an HTTP+JSON request from its lower-case method and normalised path,
 * and turns the outcome into a response. The first matching route wins, so the narrower paths
 * below "/tasks/" are tried before the plain task lookup. The path parsers only split text and
 * look up nothing. Listing parameters from HTTP and JSON-RPC are brought into the same form and
 * then pass one common check, so both bindings keep the same limits and messages.
 */
#include "a2a/server/routes.h"

#include <vector>

#include "a2a/server/authentication.h"
#include "a2a/server/jsonrpc.h"
#include "a2a/server/operations.h"
#include "a2a/server/router.h"
#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/task_model.h"
#include "foundation/text.h"

namespace tamrel {
namespace {

constexpr std::string_view kPushSegment = "/pushNotificationConfigs";
constexpr std::string_view kStreamingRefused =
    "Streaming is not implemented by this A2A interface.";

HttpResponse route_not_found() {
  return a2a_http_error_response(404, "TAMREL_A2A_ROUTE_NOT_FOUND", "A2A route not found");
}

HttpResponse outcome_response(const A2aOutcome& outcome) {
  if (outcome.failure) return http_failure_response(*outcome.failure);
  return a2a_json_http_response(200, outcome.body);
}

// Streaming is refused before any operation runs, so nothing is sent or created for it. A provider
// scope creates an agent; otherwise the message goes to an existing one, from the already parsed
// body where the context holds it and from the raw text where it does not.
HttpResponse send_route(const A2aRequestContext& context) {
  if (context.routing_path == "/message:stream") {
    return a2a_http_error_response(501, "UnsupportedOperationError", kStreamingRefused);
  }
  const A2aOutcome outcome = context.factory ? create_agent_operation(context, context.request.body)
                             : context.body_document
                                 ? send_gateway_message_operation(context, &*context.body_document)
                                 : send_gateway_message_operation(context, context.request.body);
  if (outcome.failure) return http_failure_response(*outcome.failure);
  // The body is inserted without escaping, so on success the operation has to return complete JSON
  // text.
  return a2a_json_http_response(200, "{\"task\":" + outcome.body + "}");
}

HttpResponse list_tasks_route(const A2aRequestContext& context) {
  if (!a2a_scope_allowed(context.options, context.principal, "task.read")) {
    return http_failure_response(scope_denied_failure("A2A token is not allowed to read tasks."));
  }
  // The query starts with its defaults, and the request overwrites only what it names.
  A2aListTasksQuery query = init_list_tasks_query();
  if (std::optional<std::string> error = list_tasks_query_from_http(context.request, query)) {
    return a2a_http_error_response(400, "TAMREL_A2A_LIST_INVALID", *error);
  }
  // Filled by the listing with the tasks to ask about. The agents are asked only after the page is
  // built and its token accepted, so a refused token asks nobody and what the asking brings is not
  // in this answer.
  std::vector<std::string> working;
  const auto [body, error] = list_visible_tasks_response_json(context.task_log, context.principal,
                                                              query, context.version, &working);
  if (!error.empty()) return a2a_http_error_response(400, "TAMREL_A2A_PAGE_TOKEN_INVALID", error);
  ask_agents_of_listed_tasks(context, working);
  return a2a_json_http_response(200, body);
}

// Creating and listing belong to the collection, reading and deleting to a single config. The
// other pairs, such as DELETE on the collection or POST on a config, end as an unknown route.
HttpResponse push_config_route(const A2aRequestContext& context, const A2aPushConfigPath& path) {
  const std::string& method = context.method;
  if (path.collection && method == "post") {
    return outcome_response(
        create_push_config_operation(context, path.task_id, context.request.body));
  }
  if (path.collection && method == "get") {
    return outcome_response(list_push_configs_operation(context, path.task_id));
  }
  if (path.item && method == "get") {
    return outcome_response(get_push_config_operation(context, path.task_id, path.config_id));
  }
  if (path.item && method == "delete") {
    return outcome_response(delete_push_config_operation(context, path.task_id, path.config_id));
  }
  return route_not_found();
}

// The task is looked up first, so an unknown or hidden task is reported even if historyLength is
// wrong as well.
HttpResponse get_task_route(const A2aRequestContext& context) {
  const A2aOutcome task =
      find_visible_task_operation(context, task_id_from_path(context.routing_path));
  if (task.failure) return http_failure_response(*task.failure);
  std::optional<int32_t> history_length;
  if (std::optional<std::string> text = query_parameter(context.target, "historyLength")) {
    int64_t value = 0;
    // The upper limit is the largest int32_t, which makes the cast below lossless.
    // "historyLength=" without a value is present but not a number and gives 400, while a missing
    // parameter sets no limit.
    if (!parse_bounded_int(*text, 0, 2147483647, value)) {
      return a2a_http_error_response(400, "TAMREL_A2A_HISTORY_LENGTH_INVALID",
                                     "historyLength must be a non-negative integer.");
    }
    history_length = static_cast<int32_t>(value);
  }
  return a2a_json_http_response(
      200, a2a_task_response_json(task.body, history_length, true, context.version));
}

}  // namespace

HttpResponse handle_a2a_http_routes(const A2aRequestContext& context) {
  const std::string& method = context.method;
  const std::string& path = context.routing_path;
  if (method == "post" && (path == "/message:send" || path == "/message:stream")) {
    return send_route(context);
  }
  if (method == "get" && path == "/tasks") return list_tasks_route(context);
  // Must stay ahead of the general "/tasks/" route, which would take "t1/pushNotificationConfigs"
  // for a task id. A path that the parser rejects has neither flag set and falls through to the
  // routes below.
  const A2aPushConfigPath push = parse_push_config_path(path);
  if ((push.collection || push.item) &&
      (method == "post" || method == "get" || method == "delete")) {
    return push_config_route(context, push);
  }
  // Has to come before the task lookup, where the suffix would be cut off and a subscription
  // answered like a plain read.
  if ((method == "post" || method == "get") && is_a2a_subscribe_path(path)) {
    return a2a_http_error_response(501, "UnsupportedOperationError", kStreamingRefused);
  }
  if (method == "get" && path.starts_with("/tasks/")) return get_task_route(context);
  if (method == "post" && is_a2a_cancel_path(path)) {
    return outcome_response(
        cancel_task_operation(context, task_id_from_path(path), context.request.body));
  }
  return route_not_found();
}

bool is_a2a_cancel_path(std::string_view path) {
  // "/tasks/" and ":cancel" have 7 characters each, so more than 14 means at least one character
  // of id: "/tasks/:cancel" has exactly 14 and does not match.
  return path.starts_with("/tasks/") && path.size() > 14 && path.ends_with(":cancel");
}

bool is_a2a_subscribe_path(std::string_view path) {
  // The same rule with the 10 characters of ":subscribe": 7 + 10 = 17 would be an empty id.
  return path.starts_with("/tasks/") && path.size() > 17 && path.ends_with(":subscribe");
}

// "/tasks/t1/pushNotificationConfigs/c1" has the segment at 9, so the task id is the two
// characters from 7 on, "t1", and the rest "/c1" gives an item with config id "c1". Nothing after
// the segment gives the collection. At most one flag is set, and the ids are filled only together
// with it.
A2aPushConfigPath parse_push_config_path(std::string_view routing_path) {
  A2aPushConfigPath result;
  if (!routing_path.starts_with("/tasks/")) return result;
  const size_t segment = routing_path.find(kPushSegment, 7);
  if (segment == std::string_view::npos) return result;
  std::string task_id = trim_ascii(std::string(routing_path.substr(7, segment - 7)));
  if (task_id.empty()) return result;
  const std::string_view rest = routing_path.substr(segment + kPushSegment.size());
  if (rest.empty()) {
    result.collection = true;
    result.task_id = std::move(task_id);
    return result;
  }
  // Refuses a mere trailing slash and longer words that only begin with the segment, whose rest
  // does not start with "/".
  if (rest.size() < 2 || rest.front() != '/') return result;
  std::string config_id = trim_ascii(std::string(rest.substr(1)));
  if (config_id.empty() || config_id.find('/') != std::string::npos) return result;
  result.item = true;
  result.task_id = std::move(task_id);
  result.config_id = std::move(config_id);
  return result;
}

std::string task_id_from_path(std::string_view routing_path) {
  if (!routing_path.starts_with("/tasks/")) return std::string();
  std::string_view id = routing_path.substr(7);
  // A suffix is cut only if something remains before it, so a task id that is just ":cancel" stays
  // whole. The ids are not percent-decoded.
  if (id.size() > 7 && id.ends_with(":cancel")) id.remove_suffix(7);
  if (id.size() > 10 && id.ends_with(":subscribe")) id.remove_suffix(10);
  return trim_ascii(std::string(id));
}

// Accepts digits only, with blanks around them, so a sign or a decimal point fails. The value is
// written on success only.
bool parse_bounded_int(std::string_view text, int64_t minimum, int64_t maximum, int64_t& value) {
  const std::string digits = trim_ascii(std::string(text));
  if (digits.empty()) return false;
  int64_t parsed = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // Tests for overflow before multiplying. With 922337203685477580 read so far, a 7 gives
    // exactly INT64_MAX and passes, while for an 8 the bound falls to 922337203685477579 and the
    // number is refused.
    if (parsed > (INT64_MAX - (c - '0')) / 10) return false;
    parsed = parsed * 10 + (c - '0');
  }
  if (parsed < minimum || parsed > maximum) return false;
  value = parsed;
  return true;
}

// Returns the message for the first wrong value, or nullopt when all fit. Missing numbers and
// flags keep the query's defaults. After an error the query may already be partly changed, so the
// caller should not use it.
std::optional<std::string> apply_list_tasks_query_values(
    A2aListTasksQuery& query, std::string_view context_id, std::string_view status,
    std::string_view page_token, std::string_view status_timestamp_after,
    const std::optional<std::string>& page_size, const std::optional<std::string>& history_length,
    const std::optional<std::string>& include_artifacts) {
  query.contextId = trim_ascii(std::string(context_id));
  query.status = trim_ascii(std::string(status));
  query.pageToken = trim_ascii(std::string(page_token));
  query.statusTimestampAfter = trim_ascii(std::string(status_timestamp_after));
  int64_t value = 0;
  if (page_size) {
    if (!parse_bounded_int(*page_size, 1, 100, value)) {
      return "pageSize must be an integer from 1 through 100.";
    }
    query.pageSize = static_cast<int32_t>(value);
  }
  if (history_length) {
    if (!parse_bounded_int(*history_length, 0, 2147483647, value)) {
      return "historyLength must be a non-negative integer.";
    }
    query.historyLength = static_cast<int32_t>(value);
  }
  if (include_artifacts) {
    const std::string flag = to_lower_ascii(trim_ascii(*include_artifacts));
    if (flag != "true" && flag != "false") return "includeArtifacts must be true or false.";
    query.includeArtifacts = flag == "true";
  }
  return std::nullopt;
}

std::optional<std::string> list_tasks_query_from_http(const HttpRequest& request,
                                                      A2aListTasksQuery& query) {
  const std::string target = a2a_request_target(request);
  // For the text values a missing parameter and an empty one are the same. The numbers and the
  // flag are passed on as optional, because there an empty value is an error.
  auto text = [&](std::string_view name) { return query_parameter(target, name).value_or(""); };
  return apply_list_tasks_query_values(
      query, text("contextId"), text("status"), text("pageToken"), text("statusTimestampAfter"),
      query_parameter(target, "pageSize"), query_parameter(target, "historyLength"),
      query_parameter(target, "includeArtifacts"));
}

std::optional<std::string> list_tasks_query_from_jsonrpc_params(std::string_view params_json,
                                                                A2aListTasksQuery& query) {
  // Parameters may be spelled in camel or snake case; "status" is the same in both and is passed
  // twice. Numbers and the flag are fetched as text so that they meet the same checks as query
  // parameters.
  auto text = [&](std::string_view camel, std::string_view snake) {
    return json_first_string_field(params_json, camel, snake);
  };
  return apply_list_tasks_query_values(
      query, text("contextId", "context_id"), text("status", "status"),
      text("pageToken", "page_token"), text("statusTimestampAfter", "status_timestamp_after"),
      json_either_field_text(params_json, "pageSize", "page_size"),
      json_either_field_text(params_json, "historyLength", "history_length"),
      json_either_field_text(params_json, "includeArtifacts", "include_artifacts"));
}

// A send to an agent's own endpoint may name its target again, but only the same agent: the id
// must match exactly after trimming, the name by its key, and blank ones count as not given. The
// parameters change only after both checks. Then the id is set and the name cleared, so the id
// alone names the target.
std::optional<std::string> bind_send_to_scoped_agent(A2aSendParams& params,
                                                     const AgentRecord& agent) {
  const std::string agent_id = exposed_a2a_agent_id(agent);
  const std::string named_id = trim_ascii(params.target_agent_id);
  if (!named_id.empty() && named_id != agent_id) {
    return "Agent-scoped endpoint targetId does not match the endpoint agent.";
  }
  if (!is_blank(params.target_agent) &&
      display_name_key(params.target_agent) != display_name_key(agent.display_name)) {
    return "Agent-scoped endpoint targetAgent does not match the endpoint agent.";
  }
  params.target_agent_id = agent_id;
  params.target_agent.clear();
  return std::nullopt;
}

}  // namespace tamrel
