/*
 * Links a send that carries "receiptForMessageId" to the A2A task whose message it answers. Before
 * the send, the task found by that message id tells who asked, and a reply addressed to someone
 * else gets a refusal text. After the send, the reply is built from the arguments, the caller and
 * the run's output, and used to complete the task in the task log. A task that this reply
 * completed first has its subscribers notified, and the outcome is written as one event. Nothing
 * is kept in memory between calls; the task log is the shared state.
 */
#include "mcp/a2a_reply_correlation.h"

#include <exception>

#include "a2a/server/server_options.h"
#include "a2a/tasks/push_delivery.h"
#include "a2a/tasks/task_store.h"
#include "foundation/arguments.h"
#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "mcp/callback_binding.h"
#include "mcp/tool_arguments.h"

namespace tamrel {

namespace {

std::filesystem::path task_log() {
  return a2a_task_log_path(construct_a2a_server_options());
}

// The latest task line that carries the message id, parsed; none for no task at all.
std::optional<A2aTaskRecord> task_of_receipt(std::string_view message_id) {
  const std::optional<std::string> line = find_a2a_task_json_by_message_id(task_log(), message_id);
  if (!line) return std::nullopt;
  // A line that is found but cannot be parsed also gives none, so callers treat it like a missing
  // task.
  return parse_a2a_task_record(*line);
}

// Takes the first of the three that is not blank, trimmed: " Worker " becomes "Worker".
std::string reply_sender_name(const McpCallerIdentity& identity) {
  return first_non_empty_trimmed(
      {identity.sender_name, identity.sender_address, identity.sender_session_id});
}

const char* flag(bool value) {
  return value ? "true" : "false";
}

struct PushOutcome {
  size_t queued = 0;  // posted beside the call; their attempts are in the push delivery log
  // Stays empty unless notifying threw, in which case queued stays 0.
  std::string error;
};

// The task is already completed in the log when this runs. A failure is therefore returned as
// text: if it escaped, the correlation event would not be written and the whole step would be
// recorded as failed.
PushOutcome push_completed_task(const A2aTaskRecord& task) {
  PushOutcome outcome;
  try {
    outcome.queued = notify_task_push_subscribers(construct_a2a_server_options(), task).ids.size();
  } catch (const std::exception& failure) {
    outcome.error = failure.what();
    // An empty message would read as success in the event, so a fixed text takes its place.
    if (outcome.error.empty()) outcome.error = "A2A push notification delivery failed";
  } catch (...) {
    outcome.error = "A2A push notification delivery failed";
  }
  return outcome;
}

void correlate(std::string_view arguments, std::string_view body, const McpCallerIdentity& identity,
               const CliRunResult& result) {
  const A2aProviderReply reply = a2a_provider_reply(arguments, body, identity, result);
  // The receipt's line may be an older version; a later reply may have completed the task.
  bool prior_terminal = false;
  if (std::optional<A2aTaskRecord> receipt = task_of_receipt(reply.receipt_for_message_id)) {
    // The message id leads to the task id, and the task id to its latest line. If m1's line says
    // working and a later line for m2 of the same task says completed, this finds the second.
    const std::optional<std::string> latest = find_a2a_task(task_log(), receipt->id);
    const std::optional<A2aTaskRecord> current =
        latest ? parse_a2a_task_record(*latest) : std::nullopt;
    // When the latest line cannot be read, the receipt's own state decides. This has to be settled
    // before the completion below, which may itself make the task terminal.
    prior_terminal = is_terminal_task_state(current ? current->state : receipt->state);
  }
  const std::optional<A2aTaskRecord> task =
      complete_a2a_task_from_provider_reply(task_log(), reply);
  // A repeated reply still matches its task, so without the prior state each repeat would push the
  // completion again.
  const bool newly_completed = task && task->state == "TASK_STATE_COMPLETED" && !prior_terminal;
  const PushOutcome pushes = newly_completed ? push_completed_task(*task) : PushOutcome{};
  // Written for a receipt that matched no task as well, with "false" and empty task fields.
  EvidenceLog(events_log_path())
      .append_evidence_event("a2a_task_reply_correlation",
                             {{"receipt_for_message_id", reply.receipt_for_message_id},
                              {"reply_message_id", reply.reply_message_id},
                              {"sender_name", reply.sender_name},
                              {"sender_node", reply.sender_node},
                              {"sender_provider", identity.sender_provider},
                              {"matched_a2a_task", flag(task.has_value())},
                              {"task_id", task ? task->id : ""},
                              {"task_state", task ? task->state : ""},
                              {"a2a_prior_task_terminal", flag(prior_terminal)},
                              {"a2a_completed_new_task_state", flag(newly_completed)},
                              {"a2a_push_queued", std::to_string(pushes.queued)},
                              {"a2a_push_error", pushes.error},
                              {"receipt_boundary", "provider_mcp_reply_correlated_to_a2a_task"}});
}

}  // namespace

// No value means the send may go on. Without a receipt, a readable task or a named requester there
// is nothing to compare with.
std::optional<std::string> check_a2a_reply_target(std::string_view arguments, std::string_view to) {
  const std::string receipt = argument_text(arguments, "receiptForMessageId");
  if (is_blank(receipt)) return std::nullopt;
  const std::optional<A2aTaskRecord> task = task_of_receipt(receipt);
  if (!task) return std::nullopt;
  const std::string requester = trim_ascii(task->requester_agent);
  if (requester.empty()) return std::nullopt;
  // Compares display-name keys instead of the raw texts, so " lead AGENT " is accepted for the
  // requester "Lead".
  if (display_name_key(std::string(to)) == display_name_key(requester)) return std::nullopt;
  return "A2A reply target mismatch: receiptForMessageId " + receipt + " belongs to requester '" +
         requester + "', but this MCP send targeted '" + trim_ascii(std::string(to)) + "'.";
}

A2aProviderReply a2a_provider_reply(std::string_view arguments, std::string_view body,
                                    const McpCallerIdentity& identity, const CliRunResult& result) {
  A2aProviderReply reply;
  reply.receipt_for_message_id = argument_text(arguments, "receiptForMessageId");
  // The reply's own id is read from the output of the finished send, so this cannot be built
  // before it.
  reply.reply_message_id = parse_callback_message_id(result);
  reply.sender_name = reply_sender_name(identity);
  reply.sender_node = is_blank(identity.sender_node) ? "local" : identity.sender_node;
  reply.body = std::string(body);
  return reply;
}

void correlate_reply_with_a2a_task(std::string_view arguments, std::string_view body,
                                   const McpCallerIdentity& identity, const CliRunResult& result) {
  const std::string receipt = argument_text(arguments, "receiptForMessageId");
  // An ordinary send without a receipt leaves here and writes no event.
  if (is_blank(receipt)) return;
  try {
    correlate(arguments, body, identity, result);
  } catch (const std::exception& failure) {
    // Writing the failure event can throw too, for instance when the events log was what failed
    // above, so it has its own guard.
    try {
      EvidenceLog(events_log_path())
          .append_evidence_event("a2a_task_reply_correlation_failed",
                                 {{"receipt_for_message_id", receipt},
                                  {"sender_name", reply_sender_name(identity)},
                                  {"sender_provider", identity.sender_provider},
                                  {"error", failure.what()}});
    } catch (...) {
      // The send tool's answer never depends on the correlation's evidence.
    }
  } catch (...) {
    // Only failures with a message are recorded; the answer stays as it is either way.
  }
}

}  // namespace tamrel
