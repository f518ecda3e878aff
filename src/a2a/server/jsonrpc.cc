/*
 * A parsed JSON-RPC body enters through handle_a2a_jsonrpc, which treats it as one message or as a
 * batch and passes messages on to dispatch_a2a_jsonrpc_request. Dispatch checks id, envelope,
 * protocol version and streaming in that order, then builds a request context and runs the
 * operation named by the method. Operations return an outcome holding a failure or a body, and the
 * helpers here turn it into a JSON-RPC answer. The 0.3 push methods take a separate path because
 * their parameters and answers are shaped differently. Notifications run like other messages, but
 * their answers are dropped.
 */
#include "a2a/server/jsonrpc.h"

#include <array>
#include <vector>

#include "a2a/server/authentication.h"
#include "a2a/server/operations.h"
#include "a2a/server/protocol_text.h"
#include "a2a/server/request_context.h"
#include "a2a/server/route_table.h"
#include "a2a/server/router.h"
#include "a2a/server/routes.h"
#include "a2a/tasks/push_config.h"
#include "a2a/tasks/task_model.h"
#include "a2a/tasks/task_store.h"
#include "foundation/arguments.h"
#include "foundation/json_text.h"
#include "foundation/jsonrpc_id.h"
#include "foundation/text.h"

namespace tamrel {
namespace {

// Shared by the early refusal in dispatch and the streaming cases of its switch, so both give the
// same text.
constexpr std::string_view kStreamingRefused =
    "Streaming is not implemented by this A2A interface.";

// What a method does, apart from its spelling: several method names lead to one value. Code that
// must tell protocol forms apart looks at the method name again.
enum class Operation {
  send,
  stream,
  get_task,
  list_tasks,
  cancel_task,
  subscribe,
  create_push,
  get_push,
  list_push,
  delete_push,
  extended_card,
  unknown,
};

struct MethodName {
  std::string_view name;
  Operation operation;
};

// The size has to match the rows. Extra rows fail to compile, but missing ones would be filled
// with an empty name and the first enumerator, so an empty method name would be taken for send.
constexpr std::array<MethodName, 25> kMethods{{
    {"SendMessage", Operation::send},
    {"message/send", Operation::send},
    {"SendStreamingMessage", Operation::stream},
    {"message/stream", Operation::stream},
    {"GetTask", Operation::get_task},
    {"tasks/get", Operation::get_task},
    {"ListTasks", Operation::list_tasks},
    {"tasks/list", Operation::list_tasks},
    {"CancelTask", Operation::cancel_task},
    {"tasks/cancel", Operation::cancel_task},
    {"SubscribeToTask", Operation::subscribe},
    {"tasks/subscribe", Operation::subscribe},
    {"tasks/resubscribe", Operation::subscribe},
    {"CreateTaskPushNotificationConfig", Operation::create_push},
    {"tasks/pushNotificationConfigs/create", Operation::create_push},
    {"tasks/pushNotificationConfig/set", Operation::create_push},
    {"GetTaskPushNotificationConfig", Operation::get_push},
    {"tasks/pushNotificationConfigs/get", Operation::get_push},
    {"tasks/pushNotificationConfig/get", Operation::get_push},
    {"ListTaskPushNotificationConfigs", Operation::list_push},
    {"tasks/pushNotificationConfigs/list", Operation::list_push},
    {"tasks/pushNotificationConfig/list", Operation::list_push},
    {"DeleteTaskPushNotificationConfig", Operation::delete_push},
    {"tasks/pushNotificationConfigs/delete", Operation::delete_push},
    {"tasks/pushNotificationConfig/delete", Operation::delete_push},
}};

// The match is exact and case-sensitive. The two extended card names are tested here and have no
// row in kMethods.
Operation operation_of(std::string_view method) {
  if (method == "GetExtendedAgentCard" || method == "agent/getAuthenticatedExtendedCard") {
    return Operation::extended_card;
  }
  for (const MethodName& entry : kMethods) {
    if (entry.name == method) return entry.operation;
  }
  return Operation::unknown;
}

// The pointer refers into `message` and must not outlive it. A member that is present but null
// gives a non-null pointer, which is how an explicit null id is told from a missing one. A message
// that is not an object has no members.
const nlohmann::json* member_of(const nlohmann::json& message, std::string_view name) {
  if (!message.is_object()) return nullptr;
  auto found = message.find(name);
  return found == message.end() ? nullptr : &*found;
}

// The id as the answer repeats it: its compact JSON with an integer's digits as written in
// `text`, or null.
std::string id_text(const nlohmann::json& message, std::string_view text,
                    std::size_t batch_index = 0) {
  // `text` must be the text `message` was parsed from, and for a batch `batch_index` is the
  // element's position in it; otherwise the digits would be taken from another place.
  return jsonrpc_exact_id_json(member_of(message, "id"), text, batch_index);
}

// The element as a text of its own whose id is written as `id` (a compact dump would turn an
// integer beyond 64 bits into a float).
std::string with_written_id(const nlohmann::json& element, const std::string& id) {
  // Works on a copy so the caller's element keeps its id. With id 12, {"method":"x"} becomes
  // {"id":12,"method":"x"}: substr(1) drops the opening brace that is already written. An element
  // with no other members closes at once, without a comma.
  nlohmann::json rest = element;
  rest.erase("id");
  const std::string members = rest.dump();
  return "{\"id\":" + id + (members == "{}" ? "}" : "," + members.substr(1));
}

bool has_string_method(const nlohmann::json& message) {
  const nlohmann::json* method = member_of(message, "method");
  return method && method->is_string();
}

// An explicit null id is still a request and gets an answer. The version and method must be right
// as well, so a malformed message without an id is answered with an error instead of being
// silently dropped.
bool is_notification(const nlohmann::json& message) {
  return !member_of(message, "id") && json_member_text(message, "jsonrpc") == "2.0" &&
         has_string_method(message);
}

HttpResponse invalid_request(std::string_view id_json) {
  return jsonrpc_error_response(id_json, -32600, "Request payload validation error",
                                "TAMREL_A2A_JSONRPC_INVALID_REQUEST");
}

// The failure is looked at first; the body counts as a result just when there is none.
HttpResponse outcome_response(std::string_view id, const A2aOutcome& outcome) {
  if (outcome.failure) return jsonrpc_failure_response(id, *outcome.failure);
  return jsonrpc_result_response(id, outcome.body);
}

HttpResponse send_message(const A2aRequestContext& context, std::string_view id,
                          std::string_view method, const nlohmann::json& message) {
  // The agent path takes the parameters as text, the gateway path takes the parsed member. That
  // pointer is null when the message has no "params".
  const A2aOutcome outcome =
      context.factory ? create_agent_operation(context, json_member_text(message, "params"))
                      : send_gateway_message_operation(context, member_of(message, "params"));
  if (outcome.failure) return jsonrpc_failure_response(id, *outcome.failure);
  // "message/send" answers with the bare task, while "SendMessage" wraps it: {"id":"t1"} becomes
  // {"task":{"id":"t1"}}.
  if (method == "message/send") return jsonrpc_result_response(id, outcome.body);
  return jsonrpc_result_response(id, "{\"task\":" + outcome.body + "}");
}

HttpResponse get_task(const A2aRequestContext& context, std::string_view id,
                      std::string_view params) {
  // The task is looked up before the history length is checked, so a request wrong in both ways
  // reports the lookup failure.
  const A2aOutcome task = find_visible_task_operation(context, json_string_field(params, "id"));
  if (task.failure) return jsonrpc_failure_response(id, *task.failure);
  std::optional<int32_t> history_length;
  // Presence is tested apart from the value: an absent length leaves the optional empty, while one
  // that is present but unusable is refused instead of being treated as absent.
  if (json_field_dump(params, "historyLength") || json_field_dump(params, "history_length")) {
    history_length = json_non_negative_int_field(params, "historyLength", "history_length");
    if (!history_length) {
      return jsonrpc_error_response(id, -32602, "Invalid parameters",
                                    "TAMREL_A2A_HISTORY_LENGTH_INVALID");
    }
  }
  return jsonrpc_result_response(
      id, a2a_task_response_json(task.body, history_length, true, context.version));
}

HttpResponse list_tasks(const A2aRequestContext& context, std::string_view id,
                        std::string_view params) {
  // The scope is checked before the parameters are read, so a caller without it gets the same
  // refusal whatever the query holds.
  if (!a2a_scope_allowed(context.options, context.principal, "task.read")) {
    return jsonrpc_failure_response(
        id, scope_denied_failure("A2A token is not allowed to read tasks."));
  }
  A2aListTasksQuery query = init_list_tasks_query();
  // The returned optional carries the error text; an empty one means `query` has been filled in.
  if (std::optional<std::string> error = list_tasks_query_from_jsonrpc_params(params, query)) {
    return jsonrpc_error_response(id, -32602, "Invalid parameters: " + *error,
                                  "TAMREL_A2A_LIST_INVALID");
  }
  std::vector<std::string> working;
  const auto [body, error] = list_visible_tasks_response_json(context.task_log, context.principal,
                                                              query, context.version, &working);
  // An empty error text means success. Failures at this stage are reported under the page token
  // code, separate from the invalid query above.
  if (!error.empty()) {
    return jsonrpc_error_response(id, -32602, "Invalid parameters: " + error,
                                  "TAMREL_A2A_PAGE_TOKEN_INVALID");
  }
  // Runs after the body is built, so this answer shows the listing as it was read. Moving the call
  // after an error return or dropping it would not change the text of this page.
  ask_agents_of_listed_tasks(context, working);
  return jsonrpc_result_response(id, body);
}

// 0.3 names the configuration methods in the singular and nests the configuration.
bool is_v03_push_method(std::string_view method) {
  // The closing slash matters: "tasks/pushNotificationConfigs/get" has an "s" in that place and
  // does not match.
  return method.starts_with("tasks/pushNotificationConfig/");
}

// {"taskId":..,"pushNotificationConfig":{"id","url","token","authentication"}} from a stored
// configuration's answer; 0.3 authentication names a list of schemes.
nlohmann::json v03_push_config(const nlohmann::json& config) {
  nlohmann::json inner = nlohmann::json::object();
  for (const char* name : {"id", "url", "token"}) {
    // Absent members stay absent in the answer instead of turning into null.
    if (config.contains(name)) inner[name] = config[name];
  }
  if (const nlohmann::json* authentication = member_of(config, "authentication");
      authentication && authentication->is_object()) {
    nlohmann::json converted = nlohmann::json::object();
    // The single scheme becomes a list of one: {"scheme":"Bearer","credentials":"c"} turns into
    // {"schemes":["Bearer"],"credentials":"c"}. Without a scheme no "schemes" member is written.
    if (const nlohmann::json* scheme = member_of(*authentication, "scheme")) {
      converted["schemes"] = nlohmann::json::array({*scheme});
    }
    if (const nlohmann::json* credentials = member_of(*authentication, "credentials")) {
      converted["credentials"] = *credentials;
    }
    inner["authentication"] = std::move(converted);
  }
  return {{"taskId", config.value("taskId", "")}, {"pushNotificationConfig", std::move(inner)}};
}

HttpResponse v03_push_answer(std::string_view id, const A2aOutcome& outcome, Operation operation) {
  if (outcome.failure) return jsonrpc_failure_response(id, *outcome.failure);
  // A successful delete has no configuration to convert, so the stored body is not even parsed.
  if (operation == Operation::delete_push) return jsonrpc_result_response(id, "null");
  const nlohmann::json body = parse_untrusted_json(outcome.body).value_or(nlohmann::json());
  if (operation != Operation::list_push) {
    return jsonrpc_result_response(id, v03_push_config(body).dump());
  }
  // 0.3 clients get a bare array rather than an object with "configs". If that member is missing
  // or not an array, the answer is an empty list.
  nlohmann::json list = nlohmann::json::array();
  if (const nlohmann::json* configs = member_of(body, "configs"); configs && configs->is_array()) {
    for (const nlohmann::json& config : *configs) list.push_back(v03_push_config(config));
  }
  return jsonrpc_result_response(id, list.dump());
}

// The 0.3 parameters: "taskId" and a nested configuration for set, the task as "id" and the
// configuration as "pushNotificationConfigId" for the rest. A configuration set without an id
// takes the task's id, so a get that names none finds it, as 0.3 clients expect.
HttpResponse v03_push_method(const A2aRequestContext& context, std::string_view id,
                             Operation operation, std::string_view params) {
  if (operation == Operation::create_push) {
    const std::string task_id = json_first_string_field(params, "taskId", "task_id");
    std::optional<nlohmann::json> config =
        parse_untrusted_json(json_string_field(params, "pushNotificationConfig"));
    // A missing or unusable configuration becomes an empty object, so the id can be set below and
    // the create operation still gets an object to judge.
    if (!config || !config->is_object()) config = nlohmann::json::object();
    // For task "t1" a configuration without an id is stored under "t1", which matches the fallback
    // used by get further down. The two must stay in step.
    if (is_blank(json_member_text(*config, "id"))) (*config)["id"] = task_id;
    return v03_push_answer(id, create_push_config_operation(context, task_id, config->dump()),
                           operation);
  }
  const std::string task_id = trim_ascii(json_string_field(params, "id"));
  std::string config_id = trim_ascii(json_string_field(params, "pushNotificationConfigId"));
  // Limited to get. A delete that names no configuration keeps its empty id, so the task's default
  // configuration is not picked on the caller's behalf.
  if (operation == Operation::get_push && config_id.empty()) config_id = task_id;
  switch (operation) {
    case Operation::get_push:
      return v03_push_answer(id, get_push_config_operation(context, task_id, config_id), operation);
    case Operation::list_push:
      return v03_push_answer(id, list_push_configs_operation(context, task_id), operation);
    default:
      return v03_push_answer(id, delete_push_config_operation(context, task_id, config_id),
                             operation);
  }
}

HttpResponse extended_card(const A2aRequestContext& context, std::string_view id,
                           std::string_view method) {
  if (!a2a_scope_allowed(context.options, context.principal, "agent.read")) {
    return jsonrpc_failure_response(
        id, scope_denied_failure("A2A token is not allowed to read agent cards."));
  }
  // The card version follows the method name, not the version requested for the call, so each name
  // gets a card of its own protocol form.
  const bool v03 = method == "agent/getAuthenticatedExtendedCard";
  return jsonrpc_result_response(id, extended_agent_card_json(context, v03 ? "0.3" : "1.0"));
}

}  // namespace

// Accepts null, a quoted string or an integer in JSON text form, after trimming. "-7" passes; "-",
// "1.5" and "1e3" fail, as do objects and arrays. Digits are checked as characters, so an integer
// of any length passes without overflow.
bool is_valid_jsonrpc_id_text(std::string_view id_text) {
  const std::string_view id = trimmed_view(id_text);
  if (id.empty()) return false;
  if (id == "null") return true;
  // The size test refuses a lone quote, which would otherwise count as both the opening and the
  // closing one.
  if (id.front() == '"') return id.size() >= 2 && id.back() == '"';
  std::string_view digits = id;
  if (digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An unusable id takes precedence over the error the caller wanted to report: the answer becomes
// an invalid request with a null id.
HttpResponse jsonrpc_request_error_response(std::string_view body, int code,
                                            std::string_view message, std::string_view local_code) {
  const std::string id = jsonrpc_id_text(body);
  if (!is_valid_jsonrpc_id_text(id)) return invalid_request("null");
  return jsonrpc_error_response(id, code, message, local_code);
}

// Text that does not parse gives false, the same as a message without a string method.
bool has_jsonrpc_string_method(std::string_view json_text) {
  const std::optional<nlohmann::json> message = parse_untrusted_json(json_text);
  return message && has_string_method(*message);
}

bool is_jsonrpc_notification(std::string_view json_text) {
  const std::optional<nlohmann::json> message = parse_untrusted_json(json_text);
  // Unparsable text is replaced by a null value, which has no members and so is not a
  // notification.
  return is_notification(message ? *message : nlohmann::json());
}

// The two lookups differ in the last flag alone: the method is in the table without it and gone
// with it. A name the table does not hold at all gives false, and dispatch later reports it as not
// found.
bool is_unimplemented_jsonrpc_method(std::string_view method) {
  return route_table_has_jsonrpc_method(method, "", false) &&
         !route_table_has_jsonrpc_method(method, "", true);
}

std::string json_first_string_field(std::string_view json_text, std::string_view first_key,
                                    std::string_view second_key) {
  return first_non_empty_trimmed(
      {json_string_field(json_text, first_key), json_string_field(json_text, second_key)});
}

// Empty when neither member exists, which callers can tell from a member that is an empty string.
// The first key wins if both are present. A string goes through the two-key string lookup; other
// values come back as their JSON text, so the number 5 gives "5".
std::optional<std::string> json_either_field_text(std::string_view json_text,
                                                  std::string_view first_key,
                                                  std::string_view second_key) {
  std::optional<std::string> member = json_field_dump(json_text, first_key);
  if (!member) member = json_field_dump(json_text, second_key);
  if (!member) return std::nullopt;
  if (looks_like_json_string(*member)) {
    return json_first_string_field(json_text, first_key, second_key);
  }
  return trim_ascii(*member);
}

// The parsed `body` and the text in request.body must describe the same message, because ids are
// read back from the text.
HttpResponse handle_a2a_jsonrpc(const HttpRequest& request, const nlohmann::json& body,
                                const std::filesystem::path& registry_path,
                                const std::filesystem::path& events_log_path,
                                const A2aServerOptions& options, const A2aPrincipal& principal,
                                const AgentRecord* agent, const A2aProviderFactory* factory) {
  if (!body.is_array()) {
    // The message is dispatched before the answer is thrown away: a notification has its effect,
    // but its errors are hidden behind the 204 too.
    const bool notification = is_notification(body);
    HttpResponse response = dispatch_a2a_jsonrpc_request(
        request, body, registry_path, events_log_path, options, principal, agent, factory);
    return notification ? no_content_http_response() : response;
  }

  // An empty batch gets one error object, not an array holding one.
  if (body.empty()) {
    return jsonrpc_error_response("null", -32600, "Invalid Request",
                                  "TAMREL_A2A_JSONRPC_INVALID_BATCH");
  }
  std::vector<std::string> answers;
  // Elements run one after another and answers are added in the same order, though skipped
  // notifications mean that positions in the two lists may differ.
  for (std::size_t index = 0; index < body.size(); ++index) {
    const nlohmann::json& element = body[index];
    if (!element.is_object()) {
      // Such an element cannot carry an id, so it is answered with null and the rest of the batch
      // goes on.
      answers.push_back(jsonrpc_error_response("null", -32600, "Invalid Request",
                                               "TAMREL_A2A_JSONRPC_INVALID_REQUEST")
                            .body);
      continue;
    }
    const bool notification = is_notification(element);
    // Tested before dispatch to give the batch its own refusal text. This also comes ahead of the
    // envelope checks, so an element with a streaming method is refused here even if its "jsonrpc"
    // member is wrong.
    if (is_unimplemented_jsonrpc_method(json_member_text(element, "method"))) {
      if (!notification) {
        answers.push_back(
            jsonrpc_error_response(id_text(element, request.body, index), -32004,
                                   "Streaming methods are not allowed in a JSON-RPC batch.",
                                   "UnsupportedOperationError")
                .body);
      }
      continue;
    }
    // Dispatch reads the id from the request text as if it held one message, so the element needs
    // a request whose body is that element alone. The other request fields are kept.
    HttpRequest single = request;
    const nlohmann::json* element_id = member_of(element, "id");
    // An integer beyond 64 bits is parsed as a float: 18446744073709551616 would be dumped as
    // 1.8446744073709552e+19. Its id is therefore written back from the original digits; other
    // elements can be dumped directly.
    single.body = element_id && element_id->is_number_float()
                      ? with_written_id(element, id_text(element, request.body, index))
                      : element.dump();
    HttpResponse response = dispatch_a2a_jsonrpc_request(
        single, element, registry_path, events_log_path, options, principal, agent, factory);
    if (!notification) answers.push_back(std::move(response.body));
  }
  // A batch made up of notifications alone must be answered with no content, not with an empty
  // array.
  if (answers.empty()) return no_content_http_response();
  std::string joined = "[";
  // The answers are finished JSON objects, so they are joined with commas without being parsed
  // again. Element errors stay inside the array and the batch itself is a 200.
  for (size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) joined += ',';
    joined += answers[i];
  }
  joined += ']';
  return json_http_response(200, std::move(joined));
}

// Expects one message, not a batch. It answers notifications like requests; dropping that answer
// is the caller's job.
HttpResponse dispatch_a2a_jsonrpc_request(const HttpRequest& request, const nlohmann::json& message,
                                          const std::filesystem::path& registry_path,
                                          const std::filesystem::path& events_log_path,
                                          const A2aServerOptions& options,
                                          const A2aPrincipal& principal, const AgentRecord* agent,
                                          const A2aProviderFactory* factory) {
  const std::string id = id_text(message, request.body);
  // A present id that is no string, integer or null, such as 1.5, is answered with null instead of
  // being echoed. A missing id passes this test and the message goes on.
  if (member_of(message, "id") && !is_valid_jsonrpc_id_text(id)) return invalid_request("null");
  // The id is usable from here on, so envelope errors can be matched by the client to its request.
  if (json_member_text(message, "jsonrpc") != "2.0" || !has_string_method(message)) {
    return invalid_request(id);
  }
  const std::string method = json_member_text(message, "method");
  const Operation operation = operation_of(method);
  // SendMessage reads the parsed parameters; the other operations read them as text.
  const std::string params =
      operation == Operation::send ? std::string() : json_member_text(message, "params");
  const std::string version = requested_a2a_version(request);
  // Anything but "0.3" is looked up among the 1.0 rows. The error text below still names the
  // version that was requested.
  const std::string row_version = version == "0.3" ? "0.3" : "1.0";
  // The first lookup keeps unknown methods out of this branch; they fall through to "Method not
  // found" at the end. Here a known method was called under a version that lacks it.
  if (route_table_has_jsonrpc_method(method, "", false) &&
      !route_table_has_jsonrpc_method(method, row_version, false)) {
    return jsonrpc_error_response(id, -32601,
                                  "Method is not available for A2A protocol version " + version,
                                  "TAMREL_A2A_JSONRPC_METHOD_NOT_FOUND");
  }
  // Comes after the version check, so a streaming name used under the wrong version gives -32601
  // and not -32004.
  if (is_unimplemented_jsonrpc_method(method)) {
    return jsonrpc_error_response(id, -32004, kStreamingRefused, "UnsupportedOperationError");
  }

  A2aRequestContext context(request, options, registry_path, events_log_path);
  context.target = a2a_request_target(request);
  context.method = "post";
  context.version = version;
  context.principal = principal;
  // Agent and factory are optional. Without a factory the context keeps its default one, and
  // send_message then takes the gateway path.
  if (agent) context.agent = *agent;
  if (factory) context.factory = *factory;
  // Both logs are located from the server options; events_log_path is passed to the context
  // separately.
  context.task_log = a2a_task_log_path(options);
  context.push_log = push_config_log_path(options);

  // Has to come before the switch: singular and plural method names share an Operation, so a 0.3
  // call would otherwise be read with the 1.0 parameter names and answered in the 1.0 form.
  if (is_v03_push_method(method)) return v03_push_method(context, id, operation, params);
  switch (operation) {
    case Operation::send:
      return send_message(context, id, method, message);
    case Operation::get_task:
      return get_task(context, id, params);
    case Operation::list_tasks:
      return list_tasks(context, id, params);
    case Operation::cancel_task:
      // The whole parameters go along with the task id, so the operation can read further members
      // itself.
      return outcome_response(
          id, cancel_task_operation(context, json_string_field(params, "id"), params));
    // Reached when the early check did not stop the method, which depends on the route table. The
    // refusal is repeated so that both ways give the same answer.
    case Operation::stream:
    case Operation::subscribe:
      return jsonrpc_error_response(id, -32004, kStreamingRefused, "UnsupportedOperationError");
    case Operation::create_push:
      // Here the parameters are themselves the configuration and are passed whole, whereas 0.3
      // nests it in a member of its own.
      return outcome_response(
          id, create_push_config_operation(
                  context, json_first_string_field(params, "taskId", "task_id"), params));
    case Operation::get_push:
      // In this form "id" names the configuration and the task has its own member. In the 0.3 form
      // "id" names the task, so the two readings must not be mixed.
      return outcome_response(id, get_push_config_operation(
                                      context, json_first_string_field(params, "taskId", "task_id"),
                                      json_string_field(params, "id")));
    case Operation::list_push:
      return outcome_response(
          id, list_push_configs_operation(context,
                                          json_first_string_field(params, "taskId", "task_id")));
    case Operation::delete_push:
      return outcome_response(id, delete_push_config_operation(
                                      context, json_first_string_field(params, "taskId", "task_id"),
                                      json_string_field(params, "id")));
    case Operation::extended_card:
      return extended_card(context, id, method);
    // Leaves the switch for the shared answer below. With no default label, a compiler that warns
    // about unhandled enumerators can point out a new Operation.
    case Operation::unknown:
      break;
  }
  return jsonrpc_error_response(id, -32601, "Method not found",
                                "TAMREL_A2A_JSONRPC_METHOD_NOT_FOUND");
}

}  // namespace tamrel
