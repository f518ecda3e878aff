/*
 * Moves stored tasks on: cancels them, completes them from a provider reply, carries an external
 * agent's answer or a failed delivery over to the gateway task, and builds the task for a created
 * agent. Except for agent creation, whose record is only returned, a change reads the latest
 * version from the task log, alters the copy and appends it as the next version. An outbound task
 * has the message id as its own id; the gateway task carries the same message id under a different
 * id, and that is how the two are joined. Gateway tasks are read again and written under one
 * A2aTaskTurn, and the push and evidence follow after it. A read of a gateway task that is still
 * working can start a new ask beside the caller, whose answer takes the same path.
 */
#include "a2a/tasks/task_lifecycle.h"

#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "a2a/server/send_params.h"
#include "a2a/tasks/json_members.h"
#include "a2a/tasks/push_delivery.h"
#include "a2a/tasks/task_store.h"
#include "foundation/arguments.h"
#include "foundation/beside_work.h"
#include "foundation/evidence_log.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/create_workflow.h"

namespace tamrel {
namespace {

// Provider texts may carry bytes that are not UTF-8; the reply body stays writable.
std::string compact_json(const nlohmann::json& value) {
  // The default error handler throws on a byte that is not UTF-8; this one writes U+FFFD in its
  // place. Valid non-ASCII text is left unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Takes both spellings in any letter case and with blanks around them, so " Task_State_Cancelled "
// counts as well.
bool is_cancelled_task_state(std::string_view state) {
  const std::string key = to_lower_ascii(trim_ascii(std::string(state)));
  return key == "task_state_canceled" || key == "task_state_cancelled";
}

// Gives nullopt when the task is not found, cannot be parsed or has ended in another way, so a
// returned record always stands for a canceled task.
std::optional<A2aTaskRecord> cancel_a2a_task(const std::filesystem::path& task_log,
                                             std::string_view task_id, std::string_view reason) {
  const std::optional<std::string> stored = find_a2a_task(task_log, task_id);
  if (!stored) return std::nullopt;
  std::optional<A2aTaskRecord> record = parse_a2a_task_record(*stored);
  if (!record) return std::nullopt;
  // Tested before the terminal states so that a repeated cancel gets the stored record back, with
  // its first reason and without another log line.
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

// Names are compared through display_name_key, the session id exactly after trimming. A blank
// sender matches nothing, and a task with neither a target name nor a session id is matched by
// nobody.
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
  // Comes before the sender check and writes nothing, so the first end stands. A returned record
  // therefore does not by itself mean that this reply completed the task.
  if (is_terminal_task_state(record->state)) return record;
  // Knowing the receipt's message id is not enough: the reply must also come from the agent the
  // task was addressed to.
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

namespace {

// Also serves as a marker: note_asking_stopped looks for it on the last event to avoid writing the
// same note twice.
constexpr std::string_view kAskingStoppedCode = "external_a2a_asking_stopped";

// Submitted counts as working because the remote task is still open. The comparison is exact,
// unlike the one for canceled states.
bool is_working_state(std::string_view state) {
  return state == "TASK_STATE_WORKING" || state == "TASK_STATE_SUBMITTED";
}

std::string as_sentence(std::string text) {
  text = trim_ascii(text);
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// The latest version of the gateway task of `message_id`, under its turn: none when no other
// task than the outbound one (whose id is the message id) carries it, or when the task has gone
// on to a later message.
struct GatewayTask {
  // `recent_only`: the task is looked for in the log's last part alone, as a delivery does while
  // the gateway may still be writing it; otherwise in the whole log when it is not there.
  GatewayTask(const std::filesystem::path& task_log, const std::string& message_id,
              const std::string& outbound_id, bool recent_only = false) {
    // This first look happens without the turn and serves to learn the task's id; the record that
    // callers change comes from the second read below.
    const RecentTaskOfMessage recent =
        find_recent_task_of_message(task_log, message_id, outbound_id);
    std::optional<std::string> carrier = recent.carrier;
    // When the recent part was already the whole log, a second search could find nothing more and
    // is skipped.
    if (!carrier && !recent.whole_log && !recent_only)
      carrier = find_other_a2a_task_json_by_message_id(task_log, message_id, outbound_id);
    if (!carrier) return;
    // Set before the record is known to be usable: a waiting caller must stop once the gateway has
    // written its task, even if that task turns out to be unreadable or has gone on to a later
    // message.
    found = true;
    const std::string id = json_string_field(*carrier, "id");
    // Held in a member, so the turn lasts as long as this object. Callers append their changed
    // version while it is alive, which keeps the read and the write together.
    turn.emplace(task_log, id);
    // Read again under the turn; the latest version stands at or after the line of the message.
    std::optional<std::string> latest;
    if (recent.carrier) {
      const RecentTaskOfMessage again =
          find_recent_task_of_message(task_log, message_id, outbound_id);
      // Only a hit on the same task is used. If the line has left the recent part or another task
      // shows up there, the lookup by id below decides.
      if (again.carrier && json_string_field(*again.carrier, "id") == id) latest = again.latest;
    }
    if (!latest) latest = find_a2a_task(task_log, id);
    record = latest ? parse_a2a_task_record(*latest) : std::nullopt;
    // A later message of the same task waits for its own answer.
    if (record && trim_ascii(record->message_id) != message_id) record.reset();
  }

  bool found = false;
  // Engaged only when a task was found; keep the GatewayTask alive until the new version is
  // appended.
  std::optional<A2aTaskTurn> turn;
  std::optional<A2aTaskRecord> record;
};

// The gateway task was sent to this agent: by name, or by its service URL.
bool sent_to(const A2aTaskRecord& task, const std::string& agent, const std::string& session) {
  // Only the name is filled in, but the matcher also compares it with the task's session id, so an
  // agent given by its session id in place of a name is accepted too.
  A2aProviderReply sender;
  sender.sender_name = agent;
  const std::string url = trim_ascii(session);
  // The URL must not be empty, or a task and an agent that both lack one would count as a match.
  return reply_sender_matches_task_target(task, sender) ||
         (!url.empty() && trim_ascii(task.target_provider_session_id) == url);
}

// Why Tamrel stopped asking, as the outbound task's last event says it.
std::string asking_stopped_text(const A2aTaskRecord& outbound, const std::string& reason) {
  std::string why = reason;
  // A given reason wins. Otherwise only these two event codes explain the stop, and any other last
  // event leaves the sentence without a cause. With the reason "the delivery process ended without
  // a result" and remote task "r-9", the text reads "... about its task r-9: the delivery process
  // ended without a result." and goes on with the hint about reading.
  if (why.empty() && !outbound.events.empty()) {
    const A2aTaskEvent& last = outbound.events.back();
    if (last.code == "external_a2a_task_still_working" ||
        last.code == "external_a2a_task_unreachable")
      why = last.message;
  }
  return "Tamrel stopped asking the external A2A agent " + trim_ascii(outbound.target_agent) +
         " about its task " + trim_ascii(outbound.remote_task_id) +
         (why.empty() ? std::string(".") : ": " + as_sentence(why)) +
         " A read of this task (GetTask or ListTasks) asks the agent again, at most once a "
         "minute; its answer then ends this task.";
}

// Notes once on a working gateway task that nobody asks its agent any more, and after which
// remote task it asks on a read.
bool note_asking_stopped(A2aTaskRecord& record, const A2aTaskRecord& outbound,
                         const std::string& reason) {
  const std::string remote = trim_ascii(outbound.remote_task_id);
  // Without a remote task id there is nothing a later read could ask about, so the note would
  // promise too much.
  if (remote.empty()) return false;
  // The note counts as already there only while it is the last event and names the same remote
  // task; after any other event, or for a new remote task, it is written again.
  if (trim_ascii(record.remote_task_id) == remote && !record.events.empty() &&
      record.events.back().code == kAskingStoppedCode) {
    return false;
  }
  record.remote_task_id = remote;
  // The event repeats the current state: the task stays open, so a later answer can still end it.
  append_task_event(record, record.state, kAskingStoppedCode,
                    asking_stopped_text(outbound, reason));
  return true;
}

// The result has three levels: `found` alone means a task carries the message but cannot take this
// answer; `task` without `changed` means it is left as it stood; `changed` means a new version was
// appended, and then `task` is set too, which publish_gateway_answer relies on.
A2aGatewayTaskAnswer answer_gateway_task(const std::filesystem::path& task_log,
                                         const A2aTaskRecord& outbound,
                                         const std::string& stopped_reason,
                                         bool recent_only = false) {
  A2aGatewayTaskAnswer answer;
  const std::string message_id = trim_ascii(outbound.message_id);
  // Lives until the function returns, so each append below happens within the turn that its
  // constructor took.
  GatewayTask gateway(task_log, message_id, outbound.id, recent_only);
  answer.found = gateway.found;
  std::optional<A2aTaskRecord>& record = gateway.record;
  if (!record) return answer;
  if (is_terminal_task_state(record->state)) {
    answer.task = std::move(record);
    return answer;
  }
  // The message id alone does not decide; a task addressed to another agent is reported as found
  // but is not touched.
  if (!sent_to(*record, outbound.target_agent, outbound.target_provider_session_id)) return answer;
  if (is_working_state(outbound.state)) {
    if (record->state == "TASK_STATE_WORKING" &&
        note_asking_stopped(*record, outbound, stopped_reason)) {
      append_a2a_task_log(task_log, *record);
      answer.changed = true;
    }
    answer.task = std::move(record);
    return answer;
  }
  // Taken over as it is. Whatever is neither working nor submitted arrives here, so this need not
  // be a state that ends the task.
  record->state = outbound.state;
  const bool failed =
      outbound.state == "TASK_STATE_FAILED" || outbound.state == "TASK_STATE_REJECTED";
  // A failure without a code gets the general one, and the event below is chosen by it. A failed
  // outbound task with a blank code is told as the agent's answer; one with any other code is told
  // as a failed send.
  record->error_code =
      failed ? first_non_empty_trimmed({outbound.error_code, "TAMREL_EXTERNAL_A2A_TASK_FAILED"})
             : std::string();
  record->error_message = failed ? outbound.error_message : std::string();
  record->remote_task_id = outbound.remote_task_id;
  // The reply is this answer's, even when it has no text: an earlier message's reply must not
  // stand for it.
  const bool replied = !is_blank(outbound.reply_body);
  record->reply_body = outbound.reply_body;
  // Without reply text the id and the sender are emptied too, so the record does not credit anyone
  // with a reply that is not there.
  record->reply_message_id = replied ? trim_ascii(outbound.reply_message_id) : std::string();
  record->reply_sender_agent = replied ? trim_ascii(outbound.target_agent) : std::string();
  record->reply_sender_node = node_or_local(outbound.reply_sender_node);
  // A failure of the exchange itself (no request, no answer that can be read) is not a state the
  // agent chose.
  if (failed && record->error_code != "TAMREL_EXTERNAL_A2A_TASK_FAILED") {
    append_task_event(*record, record->state, "external_a2a_send_failed",
                      as_sentence(record->error_message));
  } else {
    // The text reads "left task r-9 in state ..." when the remote id is known, otherwise "left its
    // answer in state ...".
    const std::string remote = is_blank(outbound.remote_task_id)
                                   ? std::string("its answer")
                                   : "task " + outbound.remote_task_id;
    append_task_event(*record, record->state, "answered_by_external_a2a_agent",
                      "The external A2A agent " + trim_ascii(outbound.target_agent) + " left " +
                          remote + " in state " + record->state + ".");
  }
  append_a2a_task_log(task_log, *record);
  answer.task = std::move(record);
  answer.changed = true;
  return answer;
}

}  // namespace

A2aGatewayTaskAnswer answer_gateway_task_from_outbound_task(const std::filesystem::path& task_log,
                                                            const A2aTaskRecord& outbound) {
  // The empty reason lets the outbound task's last event explain a stop, and the whole log may be
  // searched.
  return answer_gateway_task(task_log, outbound, std::string());
}

namespace {

const char* flag(bool value) {
  return value ? "true" : "false";
}

// Pushes a changed gateway task to its subscribers and records what became of it.
std::string publish_gateway_answer(const std::filesystem::path& task_log,
                                   const A2aGatewayTaskAnswer& answer,
                                   const std::string& message_id, const A2aTaskRecord* outbound) {
  size_t queued = 0;
  std::string push_error;
  if (answer.changed) {
    A2aServerOptions options = construct_a2a_server_options();
    // The push has to work on the log that the changed task was written to, whatever the
    // constructed options name.
    options.tasks_file = task_log;
    // The new version is already in the log at this point, so a failed push is noted in the
    // evidence and does not undo or hide the change.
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
                               {{"message_id", message_id},
                                {"outbound_task_id", outbound ? outbound->id : ""},
                                {"remote_task_id", outbound ? outbound->remote_task_id : ""},
                                {"outbound_state", outbound ? outbound->state : ""},
                                {"matched_a2a_task", flag(answer.task.has_value())},
                                {"task_id", task_id},
                                {"task_state", answer.task ? answer.task->state : ""},
                                {"a2a_answered_new_task_state", flag(answer.changed)},
                                {"a2a_push_queued", std::to_string(queued)},
                                {"a2a_push_error", push_error}});
  } catch (const std::exception&) {
    // The delivery's evidence still carries the note.
  }
  // The note has the form "t1:TASK_STATE_COMPLETED", with ":unchanged" added when no new version
  // was written.
  if (!answer.task) return "no_gateway_task";
  return task_id + ":" + answer.task->state + (answer.changed ? "" : ":unchanged");
}

bool is_gateway_send(const DeliveryRequest& request) {
  return trim_ascii(request.source_context) == "a2a_gateway";
}

// The gateway writes its task once the delivery was handed off: a quick end may come first.
// Meanwhile only the log's last part is read (`answer_now(true)`), so that a delivery process does
// not index the whole log for a task written moments ago; the whole log once the wait is over.
template <typename Answer>
A2aGatewayTaskAnswer wait_for_gateway_task(std::chrono::milliseconds wait, Answer answer_now) {
  // A wait of zero skips the loop and goes straight to the one look at the whole log. With 100 ms
  // there are at most about five short looks before it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    A2aGatewayTaskAnswer answer = answer_now(true);
    // Stops on `found`, not on `changed`. The callback may append to the log, so it must not run
    // again once it has met the task.
    if (answer.found) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return answer_now(false);
}

// A delivery that could not take the message at all, against one that may have handed it over.
std::string undelivered_text(const DeliveryRequest& request, const DeliveryResult& result) {
  std::string target = trim_ascii(request.target.display_name);
  if (target.empty()) target = "the target agent";
  // The state stands in when the error text is blank, so the sentence still names a cause.
  const std::string error = first_non_empty_trimmed({result.error, result.state});
  // These states mean that the provider never got the message, so the text can say so outright.
  // The choice rests on the state alone; the error is only quoted.
  for (std::string_view before :
       {"delivery_worker_target_session_busy", "delivery_worker_normalization_rejected",
        "delivery_worker_request_parse_failed"}) {
    if (result.state == before)
      return "The message was not delivered to " + target + ": " + as_sentence(error);
  }
  // Here the message may have gone out before the failure. The text says so because sending it
  // again could then deliver it twice.
  for (std::string_view after :
       {"delivery_worker_provider_dispatch_failed", "delivery_worker_ended_without_result"}) {
    if (result.state == after) {
      return "The delivery to " + target + " ended without a result (" + error + "); " + target +
             " may have received the message.";
    }
  }
  return "The delivery to " + target + " failed: " + as_sentence(error);
}

}  // namespace

// Returns the note from publish_gateway_answer, or an empty string for a request that did not come
// through the gateway. When the wait ends without a task, the note is "no_gateway_task".
std::string hand_off_outbound_a2a_task(const std::filesystem::path& task_log,
                                       const DeliveryRequest& request,
                                       const A2aTaskRecord& outbound,
                                       std::chrono::milliseconds wait) {
  // Only a gateway send has a task of the caller's to end.
  if (!is_gateway_send(request)) return std::string();
  const A2aGatewayTaskAnswer answer = wait_for_gateway_task(wait, [&](bool recent_only) {
    return answer_gateway_task(task_log, outbound, std::string(), recent_only);
  });
  return publish_gateway_answer(task_log, answer, outbound.message_id, &outbound);
}

std::string end_gateway_task_after_delivery(const std::filesystem::path& task_log,
                                            const DeliveryRequest& request,
                                            const DeliveryResult& result,
                                            std::chrono::milliseconds wait) {
  // An accepted delivery is left alone here, since its task gets its end from an answer and not
  // from the delivery.
  if (!is_gateway_send(request) || result.accepted) return std::string();
  const std::string message_id = trim_ascii(request.message_id);
  if (message_id.empty()) return std::string();
  if (result.state == "delivery_worker_ended_without_result") {
    // Long after the send: the gateway's task is written, or is not there to wait for.
    wait = std::chrono::milliseconds(0);
    // The external agent took the message and was still working on it: only nobody asks now.
    const std::optional<std::string> outbound_json = find_a2a_task(task_log, message_id);
    std::optional<A2aTaskRecord> outbound =
        outbound_json ? parse_a2a_task_record(*outbound_json) : std::nullopt;
    // Makes sure that the task stored under the message id really is an outbound one, still open
    // and known to the remote agent. If one of these fails, the code goes on and marks the gateway
    // task as failed.
    if (outbound && trim_ascii(outbound->message_id) == message_id &&
        trim_ascii(outbound->target_provider) == "a2a" && is_working_state(outbound->state) &&
        !is_blank(outbound->remote_task_id)) {
      const A2aGatewayTaskAnswer answer =
          answer_gateway_task(task_log, *outbound, "the delivery process ended without a result");
      // Nothing was written, because the note is already there or the task cannot take it, so
      // there is nothing to push.
      if (!answer.changed) return std::string();
      return publish_gateway_answer(task_log, answer, message_id, &*outbound);
    }
  }
  const std::string text = undelivered_text(request, result);
  A2aGatewayTaskAnswer answer = wait_for_gateway_task(wait, [&](bool recent_only) {
    A2aGatewayTaskAnswer now;
    // The message id is passed twice because an outbound task has it as its own id; the second
    // argument keeps that task from being taken for the gateway's.
    GatewayTask gateway(task_log, message_id, message_id, recent_only);
    now.found = gateway.found;
    std::optional<A2aTaskRecord>& record = gateway.record;
    // A task that has ended or was sent to another agent goes back unchanged. `found` is already
    // set, so the wait ends here as well.
    if (!record || is_terminal_task_state(record->state) ||
        !sent_to(*record, request.target.display_name, request.target.provider_session_id)) {
      now.task = std::move(record);
      return now;
    }
    record->state = "TASK_STATE_FAILED";
    record->error_code = "TAMREL_DELIVERY_FAILED";
    record->error_message = text;
    append_task_event(*record, record->state, "delivery_failed", text);
    // Still under the turn held by `gateway`. The push is left to the code after the lambda, when
    // the turn object is gone, so other writers of this task do not wait for it.
    append_a2a_task_log(task_log, *record);
    now.task = std::move(record);
    now.changed = true;
    return now;
  });
  // An end the outbound send already gave the task is not told twice.
  if (!answer.changed) return std::string();
  // No outbound task is involved on this path, so the evidence leaves its outbound fields empty.
  return publish_gateway_answer(task_log, answer, message_id, nullptr);
}

namespace {

A2aOutboundTaskAsk& process_task_ask() {
  static A2aOutboundTaskAsk ask;
  return ask;
}

// The asks of this process by outbound task: when the last began, and whether it still runs.
struct TaskAsks {
  std::mutex mutex;
  // Keyed by log path, newline and outbound task id, so equal task ids in two logs do not block
  // each other.
  std::map<std::string, std::chrono::steady_clock::time_point> started;
  // Kept apart from the start times because an ask may run longer than the interval and must not
  // be started a second time meanwhile.
  std::set<std::string> running;
};

TaskAsks& task_asks() {
  // Never destroyed, so that an ask finishing while the process exits can still lock the mutex.
  static auto* asks = new TaskAsks();
  return *asks;
}

// The outbound task of a gateway task still working at its external agent, when it is one.
std::optional<A2aTaskRecord> outbound_task_to_ask(const std::filesystem::path& task_log,
                                                  std::string_view task_json) {
  // Cheap first: most tasks read are not working at an external agent.
  const std::optional<nlohmann::json> document = parse_untrusted_json(task_json);
  if (!document || !document->is_object()) return std::nullopt;
  const auto status = document->find("status");
  const auto metadata = document->find("metadata");
  // The object tests come before value(), which throws on anything that is not an object.
  if (status == document->end() || metadata == document->end() || !status->is_object() ||
      !metadata->is_object() || status->value("state", "") != "TASK_STATE_WORKING" ||
      metadata->value("tamrelTargetProvider", "") != "a2a") {
    return std::nullopt;
  }
  const std::optional<A2aTaskRecord> gateway = parse_a2a_task_record(task_json);
  if (!gateway) return std::nullopt;
  const std::string message_id = trim_ascii(gateway->message_id);
  // A task whose id equals its message id is itself an outbound task, and there is no gateway task
  // to serve.
  if (message_id.empty() || trim_ascii(gateway->id) == message_id) return std::nullopt;
  const std::optional<std::string> outbound_json = find_a2a_task(task_log, message_id);
  std::optional<A2aTaskRecord> outbound =
      outbound_json ? parse_a2a_task_record(*outbound_json) : std::nullopt;
  // Both tasks must name the same session, so the agent asked is the one the gateway task was sent
  // to.
  if (!outbound || trim_ascii(outbound->message_id) != message_id ||
      trim_ascii(outbound->target_provider) != "a2a" || !is_working_state(outbound->state) ||
      is_blank(outbound->remote_task_id) ||
      trim_ascii(outbound->target_provider_session_id) !=
          trim_ascii(gateway->target_provider_session_id)) {
    return std::nullopt;
  }
  return outbound;
}

// Writes the agent's answer as the outbound task's next version, unless another process wrote
// one since, and ends the gateway task with it.
void take_late_answer(const std::filesystem::path& task_log, const A2aTaskRecord& answered) {
  {
    // The block ends this turn before the gateway task's turn is taken below, so the two are not
    // held at the same time.
    const A2aTaskTurn turn(task_log, answered.id);
    const std::optional<std::string> latest = find_a2a_task(task_log, answered.id);
    const std::optional<A2aTaskRecord> stored =
        latest ? parse_a2a_task_record(*latest) : std::nullopt;
    // Someone else has moved the outbound task on since the ask began. The answer is dropped, and
    // the gateway task is left to that other writer.
    if (!stored || !is_working_state(stored->state)) return;
    append_a2a_task_log(task_log, answered);
  }
  // An answer that is still working is stored above as well; for the gateway task it brings at
  // most the note that asking has stopped.
  const A2aGatewayTaskAnswer answer = answer_gateway_task_from_outbound_task(task_log, answered);
  publish_gateway_answer(task_log, answer, answered.message_id, &answered);
}

}  // namespace

// Neither this assignment nor the copy taken by a read is guarded by a lock, so set the ask before
// other threads read tasks. While it is empty, reads start no asks.
void set_a2a_outbound_task_ask(A2aOutboundTaskAsk ask) {
  process_task_ask() = std::move(ask);
}

// Returns true when an ask was started, not when an answer came. The answer is appended to the log
// later, so the caller's own copy of the task stays as it was.
bool ask_agent_of_gateway_task_when_due(const std::filesystem::path& task_log,
                                        std::string_view task_json,
                                        std::chrono::milliseconds interval) {
  const A2aOutboundTaskAsk ask = process_task_ask();
  if (!ask) return false;
  std::optional<A2aTaskRecord> outbound = outbound_task_to_ask(task_log, task_json);
  if (!outbound) return false;
  // Asked by the delivery, or written by an earlier ask, within the interval: not yet.
  const auto cutoff =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - interval);
  // The times are compared as text, which orders them correctly while both have the same UTC form.
  // At 12:01:05.7 with an interval of 60 s the cutoff is 12:00:05: a task updated at 12:00:05 is
  // asked about, one updated at 12:00:06 is not.
  if (trim_ascii(outbound->updated_at) > format_utc_timestamp(cutoff)) return false;
  const std::string key = task_log.string() + "\n" + outbound->id;
  TaskAsks& asks = task_asks();
  {
    const std::lock_guard lock(asks.mutex);
    const auto now = std::chrono::steady_clock::now();
    const auto last = asks.started.find(key);
    // Checked and marked under one lock, so of two reads at the same moment only one starts an
    // ask. The start time also holds back repeats after an ask that wrote nothing to the log.
    if (asks.running.contains(key) || (last != asks.started.end() && now - last->second < interval))
      return false;
    // Entries of tasks asked longer ago than the interval say nothing any more.
    std::erase_if(asks.started, [&](const auto& entry) {
      return now - entry.second >= interval && !asks.running.contains(entry.first);
    });
    asks.started[key] = now;
    asks.running.insert(key);
  }
  // Captures the key by value because it runs after this function has returned.
  const auto done = [key] {
    TaskAsks& all = task_asks();
    const std::lock_guard lock(all.mutex);
    all.running.erase(key);
  };
  const bool started = start_beside_work(
      [ask, task_log, outbound = std::move(*outbound), done](std::stop_token stop) {
        // The destructor clears the running mark on a plain return and also when an exception
        // unwinds through here. Without it the task would count as running for the rest of the
        // process.
        struct Finished {
          const decltype(done)& run;
          ~Finished() { run(); }
        } finished{done};
        const std::optional<A2aTaskRecord> answered = ask(outbound, stop);
        // After a stop request the answer is discarded. The log still shows a working task, so a
        // later read can ask again.
        if (answered && !stop.stop_requested()) take_late_answer(task_log, *answered);
      });
  // The work never ran, so its destructor cannot clear the mark. The start time stays, and the
  // next attempt waits for the interval.
  if (!started) done();
  return started;
}

// Settings in the message's metadata win over those in the request's metadata, and these over
// plain members of the params. A model or directory found nowhere stays empty.
CreateRequest create_request_from_a2a_params(std::string_view params_json,
                                             const A2aProviderFactory& factory) {
  const std::string message = json_string_field(params_json, "message");
  const std::string message_metadata = json_string_field(message, "metadata");
  const std::string metadata = json_string_field(params_json, "metadata");
  auto field = [](std::string_view text, std::string_view name) {
    return json_string_field(text, name);
  };

  CreateRequest request;
  // Drawn before the name is chosen, since the fallback name uses its first eight characters: an
  // id starting with 1a2b3c4d and the display name "Codex" give "A2A Codex 1a2b3c4d".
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

// Runs the create workflow within the call and returns a working, completed or failed task. The
// record is not written to the task log here, so storing it is up to the caller.
A2aTaskRecord create_agent_through_provider_factory(std::string_view params_json,
                                                    const A2aProviderFactory& factory,
                                                    const A2aPrincipal& principal,
                                                    const A2aServerOptions& options) {
  const A2aSendParams params = parse_send_message_params(params_json);
  CreateAgentWorkflowRequest input;
  input.request = create_request_from_a2a_params(params_json, factory);
  // Sender and node come from the authenticated principal and not from the params, so a message
  // cannot name another sender.
  input.sender = principal.allowed_sender;
  input.sender_node = principal.allowed_node;

  A2aTaskRecord record;
  record.id = trim_ascii(params.task_id);
  // The context falls back to the task id, so a request that names neither gets one new id for
  // both.
  if (record.id.empty()) record.id = random_hex_id();
  record.context_id = trim_ascii(params.context_id);
  if (record.context_id.empty()) record.context_id = record.id;
  // A request without a message id takes the create request's id, which a pending result also
  // reports as "operationId".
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
  // Handled first, because a pending creation has no enrolled agent yet. The task stays working
  // and keeps the factory's display name as its target.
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
  // Both conditions are needed: a stage that is not failed but comes without an agent has nothing
  // to address and ends as a failure below.
  if (result.stage != kCreateStageFailed && result.agent) {
    const AgentRecord& agent = *result.agent;
    record.state = "TASK_STATE_COMPLETED";
    record.target_agent = agent.display_name;
    record.target_provider = agent.provider;
    record.target_provider_session_id = agent.provider_session_id;
    // Set before the two URLs, which are built from it.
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
  // A blank error is replaced by a fixed sentence, so a failed task and its last event always
  // carry a message.
  record.error_message = is_blank(result.error)
                             ? "Provider creation did not return an enrolled stable session."
                             : result.error;
  append_task_event(record, "TASK_STATE_FAILED", "provider_create_failed", record.error_message);
  return record;
}

}  // namespace tamrel
