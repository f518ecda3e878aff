/*
 * Carries out the A2A requests to send, create, read and cancel tasks and to manage their push
 * configurations, giving each result as an outcome that holds either a failure or a finished JSON
 * body. One failure carries both its HTTP and its JSON-RPC form, so the same operation can serve
 * either binding. A request operation tests the token's permission first, then the ids or
 * parameters, then whether the caller may see the task, and only then changes anything. The task
 * log and the push log named by the context are the shared state. Operations that write a task
 * hold a turn on its id from the first read to the append, and send and cancel end it before they
 * queue push notifications.
 */
#include "a2a/server/operations.h"

#include <exception>
#include <optional>
#include <vector>

#include "a2a/server/authentication.h"
#include "a2a/server/protocol_text.h"
#include "a2a/server/routes.h"
#include "a2a/server/send_params.h"
#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/gateway_send.h"
#include "a2a/tasks/push_config.h"
#include "a2a/tasks/push_delivery.h"
#include "a2a/tasks/task_lifecycle.h"
#include "a2a/tasks/task_model.h"
#include "a2a/tasks/task_store.h"
#include "foundation/arguments.h"
#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {
namespace {

constexpr std::string_view kPushScopeDenied =
    "A2A token is not allowed to manage task push notification configs.";

// A set failure marks the outcome as refused; the body beside it stays empty.
A2aOutcome fail(A2aFailure failure) {
  return A2aOutcome{std::move(failure), std::string()};
}

// The last two arguments are for JSON-RPC alone and may be left empty, in which case
// jsonrpc_failure_response uses the general message and local code. They arrive as message, then
// code, while A2aFailure takes the code first, so the order is swapped here.
A2aOutcome fail(int status, std::string local_code, std::string message, int rpc_code,
                std::string rpc_message = {}, std::string rpc_local_code = {}) {
  return fail(A2aFailure{status, std::move(local_code), std::move(message), rpc_code,
                         std::move(rpc_local_code), std::move(rpc_message)});
}

// The absent failure is what marks success. The body must already be complete JSON text, since
// nothing here wraps or checks it.
A2aOutcome answer(std::string body) {
  return A2aOutcome{std::nullopt, std::move(body)};
}

// Given both for a task that does not exist and for one the caller may not see, so this answer
// does not tell the two apart.
A2aOutcome task_not_found() {
  return fail(404, "TASK_NOT_FOUND", "Task not found", -32001);
}

// Only the JSON-RPC binding can name a blank id: the HTTP+JSON paths always carry one, and a
// blank one there finds no task.
A2aOutcome id_required(std::string_view local_code) {
  // Over HTTP this reads like any missing task, 404 with TASK_NOT_FOUND. Over JSON-RPC it becomes
  // -32602 "Invalid params" with the caller's local code, such as TAMREL_A2A_TASK_ID_REQUIRED.
  return fail(404, "TASK_NOT_FOUND", "Task not found", -32602, "Invalid params",
              std::string(local_code));
}

// The version whose event form a configuration made by this request receives.
std::string pushes_version(const A2aRequestContext& context) {
  // The conditional binds last, so either the flag or a trimmed version of 0.3 selects "0.3". Any
  // other version, an empty one included, gives "1.0".
  return context.v03_http_json || trim_ascii(context.version) == "0.3" ? "0.3" : "1.0";
}

// The pointer leads into the context and is good only as long as the context lives. Null tells the
// push configuration readers that there is no authenticated caller.
const A2aPrincipal* principal_if_authenticated(const A2aRequestContext& context) {
  return context.principal.authenticated ? &context.principal : nullptr;
}

// Turns the result of check_message_for_existing_task into a failure. The caller must deal with
// kFollowUpOk first: it has no case here and would fall to the default as a 500.
A2aOutcome follow_up_failure(int code) {
  switch (code) {
    case kFollowUpTaskNotFound:
      return fail(404, "TaskNotFoundError", "Task not found", -32001);
    case kFollowUpTaskTerminal:
      return fail(400, "UnsupportedOperationError", "Messages cannot be sent to a terminal task.",
                  -32004);
    case kFollowUpContextMismatch:
      return fail(400, "TAMREL_A2A_CONTEXT_MISMATCH",
                  "Message contextId does not match task contextId.", -32602, "Invalid parameters");
    case kFollowUpTargetMismatch:
      return fail(400, "TAMREL_A2A_TARGET_MISMATCH", "Referenced task target cannot be changed.",
                  -32602);
    case kFollowUpTargetGone:
      return fail(404, "TaskNotFoundError", "Referenced task target is no longer available.",
                  -32001);
    // Any code without a case above is reported as an unreadable record. HTTP gets the specific
    // message, JSON-RPC just "Internal error".
    default:
      return fail(500, "TAMREL_A2A_TASK_CORRUPT", "Task record could not be read.", -32603,
                  "Internal error");
  }
}

// The stored push configuration, checked against the task and the caller.
struct VisibleTask {
  // Test this first: when it is set, task_json is empty.
  std::optional<A2aOutcome> failure;
  std::string task_json;
};

// `ids_blank`: the task id, or the configuration id the operation needs, is blank.
VisibleTask visible_push_task(const A2aRequestContext& context, std::string_view task_id,
                              bool ids_blank, std::string_view blank_code) {
  // Permission comes before the ids, so a token without it gets the same 403 whether the ids are
  // blank, unknown or valid.
  if (!a2a_push_management_allowed(context.options, context.principal)) {
    return {fail(scope_denied_failure(kPushScopeDenied)), {}};
  }
  if (ids_blank) return {id_required(blank_code), {}};
  std::optional<std::string> task = find_a2a_task(context.task_log, task_id);
  if (!task || !task_json_visible_to_principal(*task, context.principal)) {
    return {task_not_found(), {}};
  }
  return {std::nullopt, std::move(*task)};
}

// Empty both for a configuration that does not exist and for one hidden from the caller, so the
// operations answer the two alike.
std::optional<A2aPushConfigRecord> visible_push_config(const A2aRequestContext& context,
                                                       std::string_view task_id,
                                                       std::string_view config_id) {
  std::optional<A2aPushConfigRecord> config =
      find_push_notification_config(context.push_log, task_id, config_id);
  if (config && !push_config_visible_to_principal(*config, context.principal)) return std::nullopt;
  return config;
}

// A caller's task still working at an external agent takes the agent's late answer: the read
// starts an ask beside it and answers with the task as it stands.
void ask_agent_of_read_task(const A2aRequestContext& context, std::string_view task_json) {
  try {
    ask_agent_of_gateway_task_when_due(context.task_log, task_json,
                                       context.options.outbound_task_ask_interval);
  } catch (const std::exception&) {
    // The read is answered all the same; a later read asks again.
  }
}

// The checks and the send once the parameters are an object (or a text that did not parse).
A2aOutcome send_parsed_message(const A2aRequestContext& context,
                               const nlohmann::json& params_document) {
  // The document may be a JSON null when the text did not parse; the read then yields an error and
  // no params.
  A2aSendParamsRead read = read_send_message_params(params_document);
  if (!read.params) {
    // An unsupported content type has its own status, 415 with -32005; other unreadable parameters
    // give 400 with -32602.
    if (is_content_type_send_error(read.error)) {
      return fail(415, "ContentTypeNotSupportedError", read.error, -32005);
    }
    return fail(400, "TAMREL_A2A_SEND_INVALID", read.error, -32602);
  }
  // A reference into `read`, so the steps below change the parameters in place and `read` must
  // outlive them.
  A2aSendParams& params = *read.params;
  // Done before the follow-up and default target checks, so that both see parameters already tied
  // to the agent this endpoint serves.
  if (context.agent) {
    if (std::optional<std::string> error = bind_send_to_scoped_agent(params, *context.agent)) {
      return fail(400, "TAMREL_A2A_SCOPED_TARGET_MISMATCH", *error, -32602);
    }
  }
  // From the reads of the task's latest version (or the check that its id is new) to the append.
  std::optional<A2aTaskTurn> turn;
  // Held in an optional so that it can be ended early, before the fan-out. The early returns below
  // end it by leaving the scope.
  turn.emplace(context.task_log, params.task_id);
  const int follow_up = check_message_for_existing_task(params, context.task_log, context.principal,
                                                        context.registry_path);
  if (follow_up != kFollowUpOk) return follow_up_failure(follow_up);
  // A missing target has two local codes: HTTP reports TAMREL_A2A_SEND_INVALID, JSON-RPC the
  // narrower TAMREL_A2A_TARGET_REQUIRED.
  if (std::optional<std::string> error = select_default_a2a_target(params, context.registry_path)) {
    return fail(400, "TAMREL_A2A_SEND_INVALID", *error, -32602, {}, "TAMREL_A2A_TARGET_REQUIRED");
  }
  // The id must be final before the push configuration is built, because that configuration is
  // stored under it.
  if (is_blank(params.task_id)) params.task_id = random_hex_id();
  // An id that came from the message continues a task and may exist already. For an id from
  // elsewhere, a stored task with the same id ends the request with 400 instead of being overlaid
  // by a new record.
  if (!params.task_id_from_message && find_a2a_task(context.task_log, params.task_id)) {
    return fail(400, "TAMREL_A2A_DUPLICATE_TASK_ID",
                "A2A task id already exists and will not be shadowed.", -32602);
  }
  // Read from the original document, not from the parsed params, and empty when there is no
  // configuration to store.
  std::optional<A2aPushConfigRecord> push = push_config_from_send_params(
      params_document, params.task_id, principal_if_authenticated(context));
  if (push) push->protocolVersion = pushes_version(context);
  if (push) {
    // Managing push needs a permission of its own beside agent.send. This and the two checks below
    // run before the send, so a refused configuration stops the whole request and no message goes
    // out without the callbacks asked for.
    if (!a2a_push_management_allowed(context.options, context.principal)) {
      return fail(
          scope_denied_failure("A2A token is not allowed to configure task push notifications."));
    }
    if (std::optional<std::string> error =
            validate_push_notification_config(*push, context.options)) {
      return fail(400, "TAMREL_A2A_PUSH_CONFIG_INVALID", *error, -32602);
    }
    if (std::optional<std::string> error = push_config_protection_error(*push)) {
      return fail(500, "TAMREL_A2A_PUSH_CONFIG_STORAGE_FAILED", *error, -32603);
    }
  }
  // The last change to the parameters. It must stay ahead of the send, which makes the record from
  // them.
  bind_send_params_to_principal(params, context.options, context.principal);

  // The turn is still held during the send, so the check of the task's latest version and the
  // append of the new one belong to the same turn.
  const A2aTaskRecord record =
      send_a2a_gateway_message(params, context.registry_path, context.events_path);
  // The log line and the answer from one rendering of the task.
  A2aTaskTexts texts =
      a2a_task_stored_and_response(record, params.history_length, true, context.version);
  // The task line goes first, so that a configuration is not written ahead of the task it names.
  append_a2a_task_log_line(context.task_log, texts.stored);
  if (push) append_push_config_record(context.push_log, *push);
  // Ended before the fan-out, which works from the record in hand and needs no further read of the
  // log here.
  turn.reset();
  // Queued here, posted beside the answer: no request waits on a receiver.
  fan_out_task_push_notifications(context.options, record);
  return answer(std::move(texts.response));
}

}  // namespace

// Uses the status, local code and message; the fields meant for JSON-RPC play no part.
HttpResponse http_failure_response(const A2aFailure& failure) {
  return a2a_http_error_response(failure.status, failure.local_code, failure.message);
}

// An empty RPC field means "same as HTTP". A missing task sets neither, so it goes out as -32001
// with "Task not found" and TASK_NOT_FOUND. A blank task id sets both and goes out as -32602 with
// "Invalid params" and TAMREL_A2A_TASK_ID_REQUIRED.
HttpResponse jsonrpc_failure_response(std::string_view id_json, const A2aFailure& failure) {
  return jsonrpc_error_response(
      id_json, failure.rpc_code,
      failure.rpc_message.empty() ? failure.message : failure.rpc_message,
      failure.rpc_local_code.empty() ? failure.local_code : failure.rpc_local_code);
}

// The two empty fields at the end make both bindings show the same message and local code.
A2aFailure scope_denied_failure(std::string_view message) {
  return A2aFailure{403, "TAMREL_A2A_SCOPE_DENIED", std::string(message), -32099, {}, {}};
}

// Describes whatever the request is addressed to: a scoped agent if there is one, else a provider
// factory, else the gateway itself. The first two get their own endpoint URL, while the gateway
// keeps the one from the server options.
std::string extended_agent_card_json(const A2aRequestContext& context,
                                     std::string_view protocol_version) {
  A2aAgentCardOptions card = agent_card_options_from_server_options(context.options, true, true);
  std::string text;
  if (context.agent) {
    card.endpoint_url =
        exposed_agent_endpoint_url(context.options, exposed_a2a_agent_id(*context.agent));
    text = build_exposed_agent_card(*context.agent, card);
  } else if (context.factory) {
    card.endpoint_url = provider_factory_endpoint_url(context.options, context.factory->id);
    text = build_provider_factory_agent_card(*context.factory, card);
  } else {
    text = build_gateway_agent_card(card);
  }
  text = agent_card_for_protocol_version(text, protocol_version);
  // A 0.3 card keeps its metadata and is returned just as converted. Trimming lets " 0.3 " match
  // too.
  if (trim_ascii(std::string(protocol_version)) == "0.3") return text;
  // The 1.0 AgentCard and AgentSkill have no "metadata": a strict client refuses a card with it.
  std::optional<nlohmann::json> document = parse_untrusted_json(text);
  // A card that cannot be read back as an object is returned unchanged, not turned into an error.
  if (!document || !document->is_object()) return text;
  document->erase("metadata");
  if (auto skills = document->find("skills"); skills != document->end() && skills->is_array()) {
    for (nlohmann::json& skill : *skills) {
      // Erasing by key does nothing when the key is absent, so no lookup is needed first.
      if (skill.is_object()) skill.erase("metadata");
    }
  }
  return document->dump(2) + "\n";
}

// Takes the parameters as raw text. Blank text and text that is no object share the message
// "Invalid params" and differ in the local code, REQUIRED or INVALID.
A2aOutcome send_gateway_message_operation(const A2aRequestContext& context,
                                          std::string_view params_json) {
  if (!a2a_scope_allowed(context.options, context.principal, "agent.send")) {
    return fail(scope_denied_failure("A2A token is not allowed to send messages."));
  }
  if (is_blank(params_json)) {
    return fail(400, "TAMREL_A2A_PARAMS_REQUIRED", "Invalid params", -32602);
  }
  if (!looks_like_json_object(params_json)) {
    return fail(400, "TAMREL_A2A_PARAMS_INVALID", "Invalid params", -32602);
  }
  // A text that only looks like an object is read as an empty document, which the checks refuse.
  const std::optional<nlohmann::json> document = parse_untrusted_json(params_json);
  return send_parsed_message(context, document ? *document : nlohmann::json());
}

// Takes parameters that are already parsed, with null meaning the request had none. A JSON string
// is treated as parameter text and handed to the overload above, which does its own permission
// check. So null gives PARAMS_REQUIRED, and a number such as 42 gives PARAMS_INVALID.
A2aOutcome send_gateway_message_operation(const A2aRequestContext& context,
                                          const nlohmann::json* params) {
  if (params && params->is_string()) {
    return send_gateway_message_operation(context, params->get_ref<const std::string&>());
  }
  if (!a2a_scope_allowed(context.options, context.principal, "agent.send")) {
    return fail(scope_denied_failure("A2A token is not allowed to send messages."));
  }
  if (!params) return fail(400, "TAMREL_A2A_PARAMS_REQUIRED", "Invalid params", -32602);
  if (!params->is_object()) return fail(400, "TAMREL_A2A_PARAMS_INVALID", "Invalid params", -32602);
  return send_parsed_message(context, *params);
}

// Needs context.factory to be set, as it is dereferenced without a test. Unlike a send, it gives
// blank and malformed parameters one and the same code.
A2aOutcome create_agent_operation(const A2aRequestContext& context, std::string_view params_json) {
  if (!a2a_scope_allowed(context.options, context.principal, "agent.create")) {
    return fail(scope_denied_failure("A2A token is not allowed to create agents."));
  }
  if (is_blank(params_json) || !looks_like_json_object(params_json)) {
    return fail(400, "TAMREL_A2A_PARAMS_INVALID", "Invalid params", -32602);
  }
  // A create obeys the rules for send parameters, but JSON-RPC callers see
  // TAMREL_A2A_CREATE_INVALID in place of the send code.
  if (std::optional<std::string> error = validate_send_message_params(params_json)) {
    return fail(400, "TAMREL_A2A_SEND_INVALID", *error, -32602, {}, "TAMREL_A2A_CREATE_INVALID");
  }
  // A create never replaces a stored task, whoever created it.
  const std::string named = trim_ascii(parse_send_message_params(params_json).task_id);
  // Lives until the function returns, so it covers the duplicate check, the creation and the
  // append. With no id named there is nothing to compare and the duplicate check is skipped.
  const A2aTaskTurn turn(context.task_log, named);
  if (!named.empty() && find_a2a_task(context.task_log, named)) {
    return fail(400, "TAMREL_A2A_DUPLICATE_TASK_ID",
                "A2A task id already exists and will not be shadowed.", -32602);
  }
  const A2aTaskRecord record = create_agent_through_provider_factory(
      params_json, *context.factory, context.principal, context.options);
  append_a2a_task_log(context.task_log, record);
  return answer(a2a_task_to_json_for_version(record, context.version));
}

// The body is the task text as found in the log; it is not rendered for context.version here, as a
// cancel's answer is.
A2aOutcome find_visible_task_operation(const A2aRequestContext& context, std::string_view task_id) {
  if (!a2a_scope_allowed(context.options, context.principal, "task.read")) {
    return fail(scope_denied_failure("A2A token is not allowed to read tasks."));
  }
  if (is_blank(task_id)) return id_required("TAMREL_A2A_TASK_ID_REQUIRED");
  // Filled in by the lookup, so that a read of another kind of task starts no ask.
  bool may_work_at_external_agent = false;
  std::optional<std::string> task =
      find_a2a_task(context.task_log, task_id, may_work_at_external_agent);
  // Stays ahead of the ask, so that a caller who may not see the task cannot cause one.
  if (!task || !task_json_visible_to_principal(*task, context.principal)) return task_not_found();
  if (may_work_at_external_agent) ask_agent_of_read_task(context, *task);
  return answer(std::move(*task));
}

// Tests neither permission nor visibility, so the ids must come from a listing already limited to
// the caller. Ids no longer in the log are skipped, and an ask that fails with a standard
// exception does not stop the rest.
void ask_agents_of_listed_tasks(const A2aRequestContext& context,
                                const std::vector<std::string>& task_ids) {
  for (const std::string& id : task_ids) {
    if (const std::optional<std::string> task = find_a2a_task(context.task_log, id))
      ask_agent_of_read_task(context, *task);
  }
}

// Cancelling twice is allowed: the second call answers with the cancelled task but queues no push.
// A task that ended in another way is refused with 409.
A2aOutcome cancel_task_operation(const A2aRequestContext& context, std::string_view task_id,
                                 std::string_view reason_source) {
  if (!a2a_scope_allowed(context.options, context.principal, "task.cancel")) {
    return fail(scope_denied_failure("A2A token is not allowed to cancel tasks."));
  }
  if (is_blank(task_id)) return id_required("TAMREL_A2A_TASK_ID_REQUIRED");
  std::optional<A2aTaskTurn> turn;
  turn.emplace(context.task_log, task_id);
  const std::optional<std::string> task = find_a2a_task(context.task_log, task_id);
  if (!task || !task_json_visible_to_principal(*task, context.principal)) return task_not_found();
  const std::optional<A2aTaskRecord> record = parse_a2a_task_record(*task);
  if (!record) {
    return fail(400, "TAMREL_A2A_TASK_CORRUPT", "Task record could not be read.", -32603,
                "Internal error");
  }
  // Taken from the state before the cancel, since afterwards a first cancel and a repeated one
  // look the same.
  const bool already_cancelled = is_cancelled_task_state(record->state);
  if (is_terminal_task_state(record->state) && !already_cancelled) {
    return fail(409, "TAMREL_A2A_TASK_NOT_CANCELABLE",
                "Task is already in a terminal state and cannot be canceled.", -32002);
  }
  // The request's own "reason" wins, then the one inside "metadata", then the default. A value of
  // blanks counts as missing and passes the choice on.
  const std::string reason = first_non_empty_trimmed(
      {json_string_field(reason_source, "reason"),
       json_string_field(json_string_field(reason_source, "metadata"), "reason"),
       std::string(kDefaultCancelReason)});
  const std::optional<A2aTaskRecord> cancelled = cancel_a2a_task(context.task_log, task_id, reason);
  if (!cancelled) return task_not_found();
  // As in a send, the turn ends before any push is queued.
  turn.reset();
  if (!already_cancelled) fan_out_task_push_notifications(context.options, *cancelled);
  return answer(a2a_task_to_json_for_version(*cancelled, context.version));
}

// Checks the task, then the configuration, then any stored one with the same id, and writes only
// when all agree.
A2aOutcome create_push_config_operation(const A2aRequestContext& context, std::string_view task_id,
                                        std::string_view params_json) {
  VisibleTask task =
      visible_push_task(context, task_id, is_blank(task_id), "TAMREL_A2A_TASK_ID_REQUIRED");
  if (task.failure) return *task.failure;
  A2aPushConfigRecord config =
      push_config_from_params(params_json, task_id, principal_if_authenticated(context));
  config.protocolVersion = pushes_version(context);
  // Visibility was tested for the path's task alone, so a body naming another task must not pass.
  // With path id " t1 ", a configuration for "t1" matches after trimming and one for "t2" is
  // refused.
  if (config.taskId != trim_ascii(std::string(task_id))) {
    return fail(400, "TAMREL_A2A_TASK_ID_MISMATCH", "Request body taskId must match path task id.",
                -32602, "Invalid params");
  }
  if (std::optional<std::string> error =
          validate_push_notification_config(config, context.options)) {
    return fail(400, "TAMREL_A2A_PUSH_CONFIG_INVALID", *error, -32602);
  }
  // A caller may reuse the id of a configuration it can see. If the stored one is hidden from it,
  // the answer is "not found" and nothing is written.
  const std::optional<A2aPushConfigRecord> stored =
      find_push_notification_config(context.push_log, config.taskId, config.id);
  if (stored && !push_config_visible_to_principal(*stored, context.principal)) {
    return task_not_found();
  }
  if (std::optional<std::string> error = push_config_protection_error(config)) {
    return fail(500, "TAMREL_A2A_PUSH_CONFIG_STORAGE_FAILED", *error, -32603);
  }
  // Must come before the fan-out below, which is given the task record but not this configuration.
  append_push_config_record(context.push_log, config);
  // A callback registered after the end still learns how the task ended.
  if (std::optional<A2aTaskRecord> record = parse_a2a_task_record(task.task_json);
      record && is_terminal_task_state(record->state)) {
    try {
      fan_out_task_push_notifications(context.options, *record);
    } catch (...) {
      // The configuration is stored, whatever becomes of the push.
    }
  }
  return answer(push_config_to_json(config, false));
}

// One blank id is enough to refuse the request, and both cases carry the configuration id code
// over JSON-RPC, even if the task id is the blank one.
A2aOutcome get_push_config_operation(const A2aRequestContext& context, std::string_view task_id,
                                     std::string_view config_id) {
  VisibleTask task = visible_push_task(context, task_id, is_blank(task_id) || is_blank(config_id),
                                       "TAMREL_A2A_PUSH_CONFIG_ID_REQUIRED");
  if (task.failure) return *task.failure;
  const std::optional<A2aPushConfigRecord> config =
      visible_push_config(context, task_id, config_id);
  if (!config) return task_not_found();
  return answer(push_config_to_json(*config, false));
}

A2aOutcome list_push_configs_operation(const A2aRequestContext& context, std::string_view task_id) {
  VisibleTask task =
      visible_push_task(context, task_id, is_blank(task_id), "TAMREL_A2A_TASK_ID_REQUIRED");
  if (task.failure) return *task.failure;
  std::vector<A2aPushConfigRecord> configs =
      read_push_notification_configs(context.push_log, task_id);
  // The helper moves the visible entries forward and returns their new end; erase then drops the
  // tail. If none are left, the answer is an empty list, not a failure.
  configs.erase(
      remove_push_configs_hidden_from_principal(configs.begin(), configs.end(), context.principal),
      configs.end());
  return answer(push_config_list_json(configs));
}

A2aOutcome delete_push_config_operation(const A2aRequestContext& context, std::string_view task_id,
                                        std::string_view config_id) {
  VisibleTask task = visible_push_task(context, task_id, is_blank(task_id) || is_blank(config_id),
                                       "TAMREL_A2A_PUSH_CONFIG_ID_REQUIRED");
  if (task.failure) return *task.failure;
  // Looked up first because the delete call is not given the principal and cannot tell whose
  // configuration it removes.
  if (!visible_push_config(context, task_id, config_id)) return task_not_found();
  // No turn is held here, so the configuration may vanish after the lookup; the caller then gets
  // the same "not found".
  if (!delete_push_notification_config(context.push_log, task_id, config_id)) {
    return task_not_found();
  }
  return answer("{}");
}

}  // namespace tamrel
