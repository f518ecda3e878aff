#include "a2a/tasks/task_lifecycle.h"

#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "a2a/server/send_params.h"
#include "a2a/tasks/json_members.h"
#include "a2a/tasks/push_delivery.h"
#include "a2a/tasks/task_store.h"
#include "foundation/arguments.h"
#include "foundation/evidence_log.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/create_workflow.h"
#include "remote/a2a_message_send.h"

namespace tamrel {
namespace {

// Provider texts may carry bytes that are not UTF-8; the reply body stays writable.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool is_cancelled_task_state(std::string_view state) {
  const std::string key = to_lower_ascii(trim_ascii(std::string(state)));
  return key == "task_state_canceled" || key == "task_state_cancelled";
}

std::optional<A2aTaskRecord> cancel_a2a_task(const std::filesystem::path& task_log,
                                             std::string_view task_id, std::string_view reason) {
  const std::optional<std::string> stored = find_a2a_task(task_log, task_id);
  if (!stored) return std::nullopt;
  std::optional<A2aTaskRecord> record = parse_a2a_task_record(*stored);
  if (!record) return std::nullopt;
  if (is_cancelled_task_state(record->state)) return record;
  if (is_terminal_task_state(record->state)) return std::nullopt;
  record->state = "TASK_STATE_CANCELED";
  record->error_code.clear();
  record->error_message.clear();
  std::string text = trim_ascii(std::string(reason));
  if (text.empty()) text = kDefaultCancelReason;
  append_task_event(*record, "TASK_STATE_CANCELED", "canceled_by_a2a_client", text);
  append_a2a_task_log(task_log, *record);
  return record;
}

bool reply_sender_matches_task_target(const A2aTaskRecord& task, const A2aProviderReply& reply) {
  const std::string sender = trim_ascii(reply.sender_name);
  if (sender.empty()) return false;
  if (!is_blank(task.target_agent) &&
      display_name_key(task.target_agent) == display_name_key(sender)) {
    return true;
  }
  const std::string session = trim_ascii(task.target_provider_session_id);
  return !session.empty() && session == sender;
}

std::optional<A2aTaskRecord> complete_a2a_task_from_provider_reply(
    const std::filesystem::path& task_log, const A2aProviderReply& reply) {
  const std::optional<std::string> carrier =
      find_a2a_task_json_by_message_id(task_log, reply.receipt_for_message_id);
  if (!carrier) return std::nullopt;
  // The line with the message id may be an older version (a follow-up or a cancel came since).
  const std::optional<std::string> latest =
      find_a2a_task(task_log, json_string_field(*carrier, "id"));
  if (!latest) return std::nullopt;
  std::optional<A2aTaskRecord> record = parse_a2a_task_record(*latest);
  if (!record) return std::nullopt;
  if (is_terminal_task_state(record->state)) return record;
  if (!reply_sender_matches_task_target(*record, reply)) return std::nullopt;
  record->state = "TASK_STATE_COMPLETED";
  record->error_code.clear();
  record->error_message.clear();
  record->reply_body = trim_ascii(reply.body);
  record->reply_message_id = trim_ascii(reply.reply_message_id);
  record->reply_sender_agent = trim_ascii(reply.sender_name);
  record->reply_sender_node = node_or_local(reply.sender_node);
  append_task_event(
      *record, "TASK_STATE_COMPLETED", "completed_by_provider_reply",
      "Provider reply returned through Tamrel MCP and matched the original message receipt.");
  append_a2a_task_log(task_log, *record);
  return record;
}

A2aGatewayTaskAnswer answer_gateway_task_from_outbound_task(const std::filesystem::path& task_log,
                                                            const A2aTaskRecord& outbound) {
  A2aGatewayTaskAnswer answer;
  const std::string message_id = trim_ascii(outbound.message_id);
  const std::optional<std::string> carrier =
      find_other_a2a_task_json_by_message_id(task_log, message_id, outbound.id);
  if (!carrier) return answer;
  answer.found = true;
  const std::string id = json_string_field(*carrier, "id");
  const A2aTaskTurn turn(task_log, id);
  const std::optional<std::string> latest = find_a2a_task(task_log, id);
  std::optional<A2aTaskRecord> record = latest ? parse_a2a_task_record(*latest) : std::nullopt;
  // A later message of the same task waits for its own answer.
  if (!record || trim_ascii(record->message_id) != message_id) return answer;
  if (is_terminal_task_state(record->state)) {
    answer.task = std::move(record);
    return answer;
  }
  A2aProviderReply sender;
  sender.sender_name = outbound.target_agent;
  const std::string session = trim_ascii(outbound.target_provider_session_id);
  if (!reply_sender_matches_task_target(*record, sender) &&
      (session.empty() || trim_ascii(record->target_provider_session_id) != session)) {
    return answer;
  }
  record->state = outbound.state;
  const bool failed =
      outbound.state == "TASK_STATE_FAILED" || outbound.state == "TASK_STATE_REJECTED";
  record->error_code =
      failed ? first_non_empty_trimmed({outbound.error_code, "TAMREL_EXTERNAL_A2A_TASK_FAILED"})
             : std::string();
  record->error_message = failed ? outbound.error_message : std::string();
  record->remote_task_id = outbound.remote_task_id;
  // The reply is this answer's, even when it has no text: an earlier message's reply must not
  // stand for it.
  const bool replied = !is_blank(outbound.reply_body);
  record->reply_body = outbound.reply_body;
  record->reply_message_id = replied ? trim_ascii(outbound.reply_message_id) : std::string();
  record->reply_sender_agent = replied ? trim_ascii(outbound.target_agent) : std::string();
  record->reply_sender_node = node_or_local(outbound.reply_sender_node);
  const std::string remote = is_blank(outbound.remote_task_id) ? std::string("its answer")
                                                               : "task " + outbound.remote_task_id;
  append_task_event(*record, record->state, "answered_by_external_a2a_agent",
                    "The external A2A agent " + trim_ascii(outbound.target_agent) + " left " +
                        remote + " in state " + record->state + ".");
  append_a2a_task_log(task_log, *record);
  answer.task = std::move(record);
  answer.changed = true;
  return answer;
}

namespace {

const char* flag(bool value) {
  return value ? "true" : "false";
}

std::string hand_off_outbound_a2a_task(const std::filesystem::path& task_log,
                                       const DeliveryRequest& request,
                                       const A2aTaskRecord& outbound,
                                       std::chrono::milliseconds wait) {
  // Only a gateway send has a task of the caller's to end.
  if (trim_ascii(request.source_context) != "a2a_gateway") return std::string();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  A2aGatewayTaskAnswer answer = answer_gateway_task_from_outbound_task(task_log, outbound);
  while (!answer.found && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answer = answer_gateway_task_from_outbound_task(task_log, outbound);
  }
  size_t queued = 0;
  std::string push_error;
  if (answer.changed) {
    A2aServerOptions options = construct_a2a_server_options();
    options.tasks_file = task_log;
    try {
      queued = notify_task_push_subscribers(options, *answer.task).ids.size();
    } catch (const std::exception& failure) {
      push_error = failure.what();
    }
  }
  const std::string task_id = answer.task ? answer.task->id : std::string();
  try {
    EvidenceLog(events_log_path())
        .append_evidence_event("a2a_gateway_task_answered",
                               {{"message_id", outbound.message_id},
                                {"outbound_task_id", outbound.id},
                                {"remote_task_id", outbound.remote_task_id},
                                {"outbound_state", outbound.state},
                                {"matched_a2a_task", flag(answer.task.has_value())},
                                {"task_id", task_id},
                                {"task_state", answer.task ? answer.task->state : ""},
                                {"a2a_answered_new_task_state", flag(answer.changed)},
                                {"a2a_push_queued", std::to_string(queued)},
                                {"a2a_push_error", push_error}});
  } catch (const std::exception&) {
    // The delivery's evidence still carries the note.
  }
  if (!answer.task) return "no_gateway_task";
  return task_id + ":" + answer.task->state + (answer.changed ? "" : ":unchanged");
}

}  // namespace

void install_gateway_task_hand_off(std::chrono::milliseconds wait) {
  set_a2a_outbound_task_hand_off([wait](const std::filesystem::path& task_log,
                                        const DeliveryRequest& request,
                                        const A2aTaskRecord& outbound) {
    return hand_off_outbound_a2a_task(task_log, request, outbound, wait);
  });
}

CreateRequest create_request_from_a2a_params(std::string_view params_json,
                                             const A2aProviderFactory& factory) {
  const std::string message = json_string_field(params_json, "message");
  const std::string message_metadata = json_string_field(message, "metadata");
  const std::string metadata = json_string_field(params_json, "metadata");
  auto field = [](std::string_view text, std::string_view name) {
    return json_string_field(text, name);
  };

  CreateRequest request;
  request.request_id = random_hex_id();
  request.provider = factory.provider;
  request.requested_name = first_non_empty_trimmed({
      field(message_metadata, "tamrelCreateName"),
      field(message_metadata, "displayName"),
      field(metadata, "tamrelCreateName"),
      field(metadata, "displayName"),
      field(params_json, "tamrelCreateName"),
      field(params_json, "displayName"),
  });
  if (request.requested_name.empty()) {
    request.requested_name = "A2A " + factory.display_name + " " + request.request_id.substr(0, 8);
  }
  request.initial_message = first_text_part(message);
  request.model =
      first_non_empty_trimmed({field(message_metadata, "tamrelModel"),
                               field(metadata, "tamrelModel"), field(params_json, "model")});
  request.cwd = first_non_empty_trimmed({field(message_metadata, "tamrelCwd"),
                                         field(metadata, "tamrelCwd"), field(params_json, "cwd")});
  return request;
}

A2aTaskRecord create_agent_through_provider_factory(std::string_view params_json,
                                                    const A2aProviderFactory& factory,
                                                    const A2aPrincipal& principal,
                                                    const A2aServerOptions& options) {
  const A2aSendParams params = parse_send_message_params(params_json);
  CreateAgentWorkflowRequest input;
  input.request = create_request_from_a2a_params(params_json, factory);
  input.sender = principal.allowed_sender;
  input.sender_node = principal.allowed_node;

  A2aTaskRecord record;
  record.id = trim_ascii(params.task_id);
  if (record.id.empty()) record.id = random_hex_id();
  record.context_id = trim_ascii(params.context_id);
  if (record.context_id.empty()) record.context_id = record.id;
  record.message_id = is_blank(params.message_id) ? input.request.request_id : params.message_id;
  record.target_agent = factory.display_name;
  record.target_provider = factory.provider;
  record.requester_client_id = principal.client_id;
  record.requester_agent = principal.allowed_sender;
  record.requester_node = node_or_local(principal.allowed_node);
  record.operation = "create-agent";
  append_task_event(record, "TASK_STATE_SUBMITTED", "create_submitted",
                    "A2A create request entered the provider factory.");
  append_task_event(record, "TASK_STATE_WORKING", "provider_create_started",
                    "Tamrel started its provider-native create workflow.");

  const CreateAgentWorkflowResult result = create_agent_workflow(input, options.create_workflow);
  if (result.stage == kCreateStagePending) {
    record.state = "TASK_STATE_WORKING";
    record.target_provider = result.create_result.provider;
    record.reply_body = compact_json({{"correlation", result.create_result.correlation_state},
                                      {"operationId", result.request.request_id},
                                      {"provider", result.create_result.provider},
                                      {"state", result.create_result.state}});
    append_task_event(record, "TASK_STATE_WORKING", "provider_create_accepted_pending",
                      "Provider creation was accepted; event-driven correlation and enrollment "
                      "are still in progress.");
    return record;
  }
  if (result.stage != kCreateStageFailed && result.agent) {
    const AgentRecord& agent = *result.agent;
    record.state = "TASK_STATE_COMPLETED";
    record.target_agent = agent.display_name;
    record.target_provider = agent.provider;
    record.target_provider_session_id = agent.provider_session_id;
    record.created_agent_id = exposed_a2a_agent_id(agent);
    record.created_agent_card_url = exposed_agent_card_url(options, record.created_agent_id);
    record.created_agent_endpoint_url =
        exposed_agent_endpoint_url(options, record.created_agent_id);
    record.reply_body = compact_json({{"agentCardUrl", record.created_agent_card_url},
                                      {"agentId", record.created_agent_id},
                                      {"endpointUrl", record.created_agent_endpoint_url},
                                      {"name", agent.display_name},
                                      {"provider", agent.provider}});
    append_task_event(record, "TASK_STATE_COMPLETED", "provider_create_completed",
                      "Provider session was created, enrolled, and assigned a scoped Agent Card.");
    return record;
  }
  record.state = "TASK_STATE_FAILED";
  record.error_code = "TAMREL_PROVIDER_CREATE_FAILED";
  record.error_message = is_blank(result.error)
                             ? "Provider creation did not return an enrolled stable session."
                             : result.error;
  append_task_event(record, "TASK_STATE_FAILED", "provider_create_failed", record.error_message);
  return record;
}

}  // namespace tamrel
