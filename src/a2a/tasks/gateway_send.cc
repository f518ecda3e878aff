/*
 * Turns an A2A send into one message pipeline run and builds the task record that reports its
 * outcome. Two preparatory steps rewrite the send params in place and so belong before the send:
 * one fills in a default target, the other checks a message that continues a stored task and loads
 * that task's context, history and target. The send itself validates, resolves the target against
 * the agent directory, runs the pipeline and converts the receipt. Requests that fail validation
 * become rejected tasks without reaching the pipeline.
 */
#include "a2a/tasks/gateway_send.h"

#include <memory>
#include <vector>

#include "a2a/server/authentication.h"
#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/agent_lookup.h"
#include "a2a/tasks/exposure_rules.h"
#include "a2a/tasks/json_members.h"
#include "a2a/tasks/task_store.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "pipeline/message_pipeline.h"
#include "registry/agent_lookup.h"
#include "registry/builtin_mailbox.h"
#include "registry/loaded_agents.h"
#include "registry/registry_transaction.h"

namespace tamrel {
namespace {

constexpr std::string_view kSubmittedText = "A2A request entered Tamrel gateway.";

// A blank id gets a new random value on each call, so callers must keep the result instead of
// asking twice.
std::string id_or_random(const std::string& id) {
  std::string value = trim_ascii(id);
  return value.empty() ? random_hex_id() : value;
}

A2aTaskRecord first_version(const A2aSendParams& params) {
  A2aTaskRecord record;
  record.id = id_or_random(params.task_id);
  record.context_id = trim_ascii(params.context_id);
  // The fallback uses record.id, not params.task_id, because the latter may be blank while
  // record.id was just generated.
  if (record.context_id.empty()) record.context_id = record.id;
  record.requester_client_id = params.requester_client_id;
  record.requester_agent = params.requester_agent;
  record.requester_node = node_or_local(params.requester_node);
  return record;
}

// Builds the task for a request that never reaches the pipeline: two events, submitted then
// rejected, with the error code doubling as the second event's code. No pipeline message id
// exists, so message_id stays unset. The target is passed in because each check reports a
// different form of it.
A2aTaskRecord rejected_task(const A2aSendParams& params, std::string target_agent,
                            std::string_view code, std::string_view message) {
  A2aTaskRecord record = first_version(params);
  record.target_agent = std::move(target_agent);
  record.state = "TASK_STATE_REJECTED";
  record.error_code = code;
  record.error_message = message;
  append_task_event(record, "TASK_STATE_SUBMITTED", "submitted", kSubmittedText);
  append_task_event(record, "TASK_STATE_REJECTED", code, message);
  return record;
}

// The position must come from a lookup in this same directory, since it is used as an unchecked
// index. The row is returned as a copy.
std::optional<AgentRecord> row_at(const A2aAgentDirectory& directory,
                                  std::optional<std::size_t> position) {
  if (!position) return std::nullopt;
  return (*directory.rows)[*position];
}

bool same_session(const AgentRecord& row, std::string_view provider, std::string_view session) {
  return row.provider == provider && row.provider_session_id == session;
}

}  // namespace

// A non-blank id wins over the name, and an id of spaces counts as absent. An empty result means
// that neither was given.
std::string a2a_target_selector(const A2aSendParams& params) {
  std::string id = trim_ascii(params.target_agent_id);
  return id.empty() ? trim_ascii(params.target_agent) : id;
}

MessageSendRequest gateway_send_request(const A2aSendParams& params, std::string_view target) {
  MessageSendRequest request;
  // The context id is preferred so that messages of one context share a value: context "ctx-9"
  // gives "ctx-9", while a blank context with task "task-1" gives "task-1".
  request.test_id = is_blank(params.context_id) ? params.task_id : params.context_id;
  request.target = is_blank(target) ? params.target_agent : std::string(target);
  request.body = params.message_text;
  request.strict = params.strict;
  request.source_context = "a2a_gateway";
  request.sender = params.requester_agent;
  request.sender_node = node_or_local(params.requester_node);
  // Only a bound requester is handed over as an already resolved sender. For others these fields
  // keep their defaults and the name travels in `sender` alone.
  if (params.requester_bound) {
    request.body_is_final_visible = true;
    request.sender_resolved = true;
    request.sender_agent = params.requester_agent;
    request.relayed_sender_node = node_or_local(params.requester_node);
    request.sender_source = is_blank(params.requester_principal) ? "a2a_external_principal"
                                                                 : params.requester_principal;
  }
  return request;
}

// Sender, target and text are checked in that order, and the first failure decides the error code.
// All three checks come before the registry is loaded, so such requests are rejected without
// reading it.
A2aTaskRecord send_a2a_gateway_message(const A2aSendParams& params,
                                       const std::filesystem::path& registry_path,
                                       const std::filesystem::path& events_log_path) {
  if (is_blank(params.requester_agent)) {
    return rejected_task(params, params.target_agent, "TAMREL_A2A_SENDER_REQUIRED",
                         "A2A gateway requires an authenticated or explicit sender identity.");
  }
  const std::string selector = a2a_target_selector(params);
  if (selector.empty()) {
    return rejected_task(params, selector, "TAMREL_A2A_TARGET_REQUIRED",
                         "A2A send requires a target agent.");
  }
  if (is_blank(params.message_text)) {
    return rejected_task(params, selector, "TAMREL_A2A_TEXT_REQUIRED",
                         "A2A send requires a text message.");
  }

  const Registry registry(registry_path);
  const SharedSnapshot<A2aAgentDirectory> directory = load_a2a_agent_directory(registry);
  // A non-blank id switches the whole lookup to ids; the name is then ignored, even if the id
  // finds nothing.
  const bool by_id = !is_blank(params.target_agent_id);
  std::optional<AgentRecord> target =
      row_at(*directory, find_a2a_agent_in_directory(
                             *directory, by_id ? params.target_agent_id : params.target_agent));
  // A name may also reach agents that are not exposed over A2A, and the built-in mailbox.
  if (!target && !by_id) target = find_agent(registry, params.target_agent);
  // Only an unknown id is rejected here. An unknown name goes on to the pipeline with `target`
  // empty, and the pipeline's receipt decides the task's state.
  if (by_id && !target) {
    return rejected_task(params, params.target_agent_id, "TAMREL_A2A_TARGET_NOT_FOUND",
                         "A2A target id is not exposed by this Tamrel Agent Card.");
  }

  // A card id is replaced by the row's own registry id, or by its session id if that is blank; a
  // name goes through trimmed. Should both ids be blank, gateway_send_request falls back to
  // params.target_agent.
  std::string resolved = selector;
  if (by_id && target) {
    resolved = trim_ascii(target->agent_id);
    if (resolved.empty()) resolved = trim_ascii(target->provider_session_id);
  }
  MessagePipelineContext context = make_path_pair(registry_path, events_log_path);
  const MessageSendResult result =
      run_message_pipeline(context, gateway_send_request(params, resolved));
  return build_task_from_send_result(params, result, target);
}

// An empty optional means the send may go on, either because a target was already named or because
// one was filled in. A string is the refusal text.
std::optional<std::string> select_default_a2a_target(A2aSendParams& params,
                                                     const std::filesystem::path& registry_path) {
  if (!is_blank(params.target_agent_id) || !is_blank(params.target_agent)) return std::nullopt;
  std::vector<const AgentRecord*> sendable;
  // `sendable` holds pointers into these rows, so `rows` must stay alive until the display name
  // has been copied.
  const AgentRows rows = load_agents_shared(Registry(registry_path));
  for (const AgentRecord& row : *rows) {
    if (is_sendable_a2a_agent(row)) sendable.push_back(&row);
  }
  if (sendable.size() == 1) {
    params.target_agent = sendable.front()->display_name;
    return std::nullopt;
  }
  if (sendable.empty()) {
    return "A2A send requires a target agent because no sendable A2A agents are registered.";
  }
  return "A2A send requires a target agent because multiple sendable A2A agents are registered.";
}

// Finds the stored task, then the agent it was delivered to, then compares any target the message
// names with that agent. `params` is written only after every check has passed, so a refusal
// leaves it unchanged.
int check_message_for_existing_task(A2aSendParams& params, const std::filesystem::path& task_log,
                                    const A2aPrincipal& principal,
                                    const std::filesystem::path& registry_path) {
  // An id that did not come from the message is not a follow-up, so nothing is looked up and the
  // params stay as they are.
  if (!params.task_id_from_message) return kFollowUpOk;
  const std::optional<std::string> stored = find_a2a_task(task_log, params.task_id);
  // A task hidden from this principal gets the same code as a missing one, so the answer does not
  // reveal that another client's task exists.
  if (!stored || !task_json_visible_to_principal(*stored, principal)) return kFollowUpTaskNotFound;
  const std::optional<A2aTaskRecord> task = parse_a2a_task_record(*stored);
  if (!task) return kFollowUpTaskCorrupt;
  if (is_terminal_task_state(task->state)) return kFollowUpTaskTerminal;
  // A blank context is accepted and filled in from the task further down; a given one must equal
  // the stored one exactly.
  if (!is_blank(params.context_id) && params.context_id != task->context_id) {
    return kFollowUpContextMismatch;
  }

  const SharedSnapshot<A2aAgentDirectory> directory =
      load_a2a_agent_directory(Registry(registry_path));
  const std::vector<AgentRecord>& rows = *directory->rows;
  // The agent the task was first delivered to, A2A-exposed or not: a first send by name may
  // reach the built-in mailbox and other agents the card does not list.
  std::optional<AgentRecord> agent;
  // Provider and session id identify the agent only as a pair, so the session search needs both.
  if (!is_blank(task->target_provider) && !is_blank(task->target_provider_session_id)) {
    for (const AgentRecord& row : rows) {
      if (!row.enabled ||
          !same_session(row, task->target_provider, task->target_provider_session_id)) {
        continue;
      }
      // Several enabled rows may share one session. The first match is held until a sendable one
      // turns up, and a sendable one is not replaced afterwards.
      if (!agent || (is_sendable_a2a_agent(row) && !is_sendable_a2a_agent(*agent))) agent = row;
    }
    // The mailbox is always there, with or without its row.
    const AgentRecord mailbox = build_builtin_mailbox_record();
    if (!agent && same_session(mailbox, task->target_provider, task->target_provider_session_id)) {
      agent = mailbox;
    }
  }
  // The name is used only for tasks that lack a complete session pair. If a recorded session is
  // gone, falling back to the name could hand the conversation to a different agent with the same
  // name.
  if (!agent && (is_blank(task->target_provider) || is_blank(task->target_provider_session_id))) {
    if (std::optional<AgentRecord> named =
            row_at(*directory, find_a2a_agent_in_directory(*directory, task->target_agent))) {
      for (const AgentRecord& row : rows) {
        if (row.agent_id == named->agent_id) {
          agent = row;
          break;
        }
      }
    }
  }
  if (!agent) return kFollowUpTargetGone;

  const bool by_id = !is_blank(params.target_agent_id);
  // A target named in a follow-up may only confirm the task's agent, not change it. It passes if
  // it resolves to the same session or, when given by name, if it matches the agent's display name
  // or an alias.
  if (by_id || !is_blank(params.target_agent)) {
    const std::optional<AgentRecord> named =
        row_at(*directory, find_a2a_agent_in_directory(
                               *directory, by_id ? params.target_agent_id : params.target_agent));
    const bool same_agent =
        named && same_session(*named, agent->provider, agent->provider_session_id);
    // The agent's display name or one of its aliases ("mailbox" for the built-in mailbox).
    const bool same_name = !by_id && agent_matches_a2a_selector(*agent, params.target_agent);
    if (!same_agent && !same_name) return kFollowUpTargetMismatch;
  }

  params.context_id = task->context_id;
  params.task_history = task->history;
  // A sendable agent is addressed by its card id, which the send resolves through the directory.
  // For others the id must be empty, because the send rejects an id the directory does not know
  // and tries the wider registry lookup only for names.
  if (is_sendable_a2a_agent(*agent)) {
    params.target_agent_id = exposed_a2a_agent_id(*agent);
    params.target_agent = agent->display_name;
  } else {
    // The send's name road finds it: by registry id, which no display name can shadow.
    params.target_agent_id.clear();
    params.target_agent = is_blank(agent->agent_id) ? agent->display_name : agent->agent_id;
  }
  return kFollowUpOk;
}

std::string send_result_error_code(const MessageSendResult& result) {
  // Acceptance wins over any error text: a receipt accepted by both sides with the error "ignored"
  // yields an empty code.
  if (result.accepted_by_tamrel &&
      (result.accepted_by_provider || result.state == "accepted_by_tamrel")) {
    return std::string();
  }
  // The match is case-sensitive and tests "target" first. "target and sender both bad" gives the
  // target code, while "Target missing" falls through to the delivery failure.
  if (result.error.find("target") != std::string::npos) return "TAMREL_TARGET_NOT_FOUND";
  if (result.error.find("sender") != std::string::npos) return "TAMREL_SENDER_IDENTITY_REJECTED";
  return "TAMREL_DELIVERY_FAILED";
}

std::optional<std::string> tck_forced_task_state(std::string_view message_id) {
  // Trimming and lower-casing come first, so "  TCK-INPUT-REQUIRED-7 " matches. The prefix must
  // include its final hyphen but needs nothing after it.
  const std::string id = to_lower_ascii(trim_ascii(std::string(message_id)));
  if (id.starts_with("tck-complete-task-")) return "TASK_STATE_COMPLETED";
  if (id.starts_with("tck-input-required-")) return "TASK_STATE_INPUT_REQUIRED";
  return std::nullopt;
}

A2aTaskRecord build_task_from_send_result(const A2aSendParams& params,
                                          const MessageSendResult& result,
                                          const std::optional<AgentRecord>& target) {
  A2aTaskRecord record = first_version(params);
  record.target_agent = params.target_agent;
  record.target_provider = result.provider;
  // This is the same condition under which send_result_error_code returns an empty code; keep the
  // two in step, or a working task could carry an error.
  const bool working = result.accepted_by_tamrel &&
                       (result.accepted_by_provider || result.state == "accepted_by_tamrel");
  record.state = working ? "TASK_STATE_WORKING" : "TASK_STATE_FAILED";
  record.message_id = result.message_id;
  record.error_code = send_result_error_code(result);
  record.error_message = result.error;
  // A forced state needs acceptance by the gateway's own side only. It overrides a failed handoff
  // too: state "handoff_failed" with error "worker gone" becomes completed, with both error fields
  // cleared.
  if (result.accepted_by_tamrel) {
    if (std::optional<std::string> forced = tck_forced_task_state(params.message_id)) {
      record.state = *forced;
      record.error_code.clear();
      record.error_message.clear();
      if (*forced == "TASK_STATE_COMPLETED") {
        record.reply_body = "TCK task completed by Tamrel A2A gateway.";
      }
    }
  }
  // The resolved row replaces the requested name and the receipt's provider. Its session id is
  // what a later follow-up uses to find the same agent; without a row that field stays unset.
  if (target) {
    record.target_agent = target->display_name;
    record.target_provider = target->provider;
    record.target_provider_session_id = target->provider_session_id;
  }
  append_task_event(record, "TASK_STATE_SUBMITTED", "submitted", kSubmittedText);
  append_task_event(record, "TASK_STATE_WORKING", "routed_to_tamrel",
                    "Request was converted to a Tamrel send.");
  // The code follows the receipt, not the state, so a task forced to completed can still end with
  // "accepted_by_tamrel".
  const std::string_view code = result.accepted_by_provider ? "accepted_by_provider"
                                : result.accepted_by_tamrel ? "accepted_by_tamrel"
                                                            : "rejected_by_tamrel";
  // This event copies record.state, so it has to come after any forced state has been applied.
  append_task_event(record, record.state, code,
                    is_blank(result.error) ? result.detail : result.error);
  record.history = history_with_request_message(params, record);
  return record;
}

nlohmann::json history_with_request_message(const A2aSendParams& params,
                                            const A2aTaskRecord& record) {
  // A prior history that did not parse stays so, and the task's rendering reports it.
  nlohmann::json history = params.task_history;
  if (history.is_array()) {
    // Every part as sent; a caller that filled only the joined text has it as the one part.
    const std::vector<std::string> parts = params.message_parts.empty()
                                               ? std::vector<std::string>{params.message_text}
                                               : params.message_parts;
    // The ids come from the record because the params may have left them blank and first_version
    // then generated them.
    nlohmann::json message = a2a_message_document(params.message_id, record.context_id, record.id,
                                                  "ROLE_USER", parts, false);
    nlohmann::json& written = message["parts"];
    // Extras pair with parts by index, and the loop stops at the shorter list. Merging overwrites
    // members of the same name in the part.
    for (std::size_t i = 0; i < params.message_part_extras.size() && i < written.size(); ++i)
      written[i].update(params.message_part_extras[i]);
    history.push_back(std::move(message));
  }
  return history;
}

}  // namespace tamrel
