/*
 * Turns a task record into the JSON texts sent to push callbacks, and turns a stored delivery back
 * into a short task summary. The payload list holds the whole task, then its status update, then
 * an artifact update when there is a reply. Both update events are assembled by hand from a shared
 * head and a shared metadata fragment, so the braces and commas of the pieces have to match. The
 * v10_only flag drops the kind and final members from the updates. No state changes between calls.
 */
#include "a2a/tasks/task_events.h"

#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/json_members.h"
#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

// The opening of both update events: kind (0.3 only), taskId and contextId.
std::string event_head(std::string_view kind, const A2aTaskRecord& record, bool v10_only) {
  // The object is left open for the caller to finish. The member helper puts in the comma when one
  // is needed, so taskId can come first or follow kind.
  std::string out = "{";
  if (!v10_only) {
    out += "\"kind\":\"";
    out += kind;
    out += "\"";
  }
  append_string_member(out, "taskId", record.id);
  append_string_member(out, "contextId", record.context_id);
  return out;
}

}  // namespace

// Returns a bare "metadata" member without a leading comma or an enclosing object; the caller
// supplies both.
std::string task_metadata_json_fragment(const A2aTaskRecord& record) {
  std::string out = "\"metadata\":{";
  append_string_member(out, "tamrelTargetAgent", record.target_agent);
  append_string_member(out, "tamrelTargetProvider", record.target_provider);
  append_string_member(out, "tamrelTargetProviderSessionId", record.target_provider_session_id);
  append_string_member(out, "tamrelRequesterClientId", record.requester_client_id);
  append_string_member(out, "tamrelRequesterAgent", record.requester_agent);
  append_string_member(out, "tamrelRequesterNode", node_or_local(record.requester_node));
  append_string_member(out, "tamrelMessageId", record.message_id);
  // One non-blank field of the three is enough to add the reply members. The body itself is not
  // among them, as it travels in the status message and the artifact.
  if (!is_blank(record.reply_message_id) || !is_blank(record.reply_sender_agent) ||
      !is_blank(record.reply_body)) {
    append_string_member(out, "tamrelReplyMessageId", record.reply_message_id);
    append_string_member(out, "tamrelReplySenderAgent", record.reply_sender_agent);
    append_string_member(out, "tamrelReplySenderNode", node_or_local(record.reply_sender_node));
  }
  if (!is_blank(record.error_code) || !is_blank(record.error_message)) {
    append_string_member(out, "tamrelErrorCode", record.error_code);
    append_string_member(out, "tamrelErrorMessage", record.error_message);
  }
  out += "}";
  return out;
}

// Picks the first non-blank text in the order reply, error, last event. A task with both a reply
// and an error therefore shows the reply, and messages of events before the last are not
// considered.
std::string task_status_message_text(const A2aTaskRecord& record) {
  if (!is_blank(record.reply_body)) return record.reply_body;
  if (!is_blank(record.error_message)) return record.error_message;
  if (!record.events.empty() && !is_blank(record.events.back().message)) {
    return record.events.back().message;
  }
  return {};
}

std::string status_update_event_json(const A2aTaskRecord& record, bool v10_only) {
  std::string out = "{\"statusUpdate\":" + event_head("status-update", record, v10_only);
  out += ",\"status\":{\"state\":\"" + json_escape(record.state) + "\"";
  // The time comes from the last event; a task without events, or with a blank time there, has no
  // timestamp member.
  if (!record.events.empty() && !is_blank(record.events.back().timestamp)) {
    append_string_member(out, "timestamp", record.events.back().timestamp);
  }
  const std::string message = task_status_message_text(record);
  // Without a text the message object is left out altogether, so no empty part is sent.
  if (!is_blank(message)) {
    out += ",\"message\":{\"role\":\"ROLE_AGENT\",\"parts\":[{\"text\":\"" + json_escape(message) +
           "\"}]}";
  }
  // Closes status, so that final and metadata become its siblings inside statusUpdate.
  out += "}";
  if (!v10_only) {
    out += ",\"final\":";
    out += is_terminal_task_state(record.state) ? "true" : "false";
  }
  // The two braces at the end close statusUpdate and the outer object.
  out += "," + task_metadata_json_fragment(record) + "}}";
  return out;
}

std::optional<std::string> artifact_update_event_json(const A2aTaskRecord& record, bool v10_only) {
  // An artifact stands for a reply, so a blank body means there is no event to send.
  if (is_blank(record.reply_body)) return std::nullopt;
  // The artifact id needs a source even when the reply has no id of its own, so the task's message
  // id steps in. Both choices are members of the record, and the reference stays valid while the
  // record does.
  const std::string& source_id =
      is_blank(record.reply_message_id) ? record.message_id : record.reply_message_id;
  std::string out = "{\"artifactUpdate\":" + event_head("artifact-update", record, v10_only);
  out += ",\"artifact\":{\"artifactId\":\"" + json_escape("reply-" + a2a_slug(source_id)) +
         "\",\"name\":\"Provider reply\",\"parts\":[{\"text\":\"" + json_escape(record.reply_body) +
         "\"}],\"metadata\":{";
  append_string_member(out, "tamrelReplyMessageId", record.reply_message_id);
  append_string_member(out, "tamrelReplySenderAgent", record.reply_sender_agent);
  append_string_member(out, "tamrelReplySenderNode", node_or_local(record.reply_sender_node));
  // The braces close the artifact's own metadata and the artifact. The reply is sent whole, hence
  // append false and lastChunk true in a single event.
  out += "}},\"append\":false,\"lastChunk\":true,";
  out += task_metadata_json_fragment(record) + "}}";
  return out;
}

std::vector<std::string> task_event_payloads(const A2aTaskRecord& record, bool v10_only) {
  // The task and the status update are present for any record, so the list has two entries, or
  // three with a reply.
  std::vector<std::string> payloads = {"{\"task\":" + a2a_task_to_json(record) + "}",
                                       status_update_event_json(record, v10_only)};
  if (std::optional<std::string> artifact = artifact_update_event_json(record, v10_only)) {
    payloads.push_back(std::move(*artifact));
  }
  return payloads;
}

namespace {

// The member itself, to read a nested object's members; null when there is none.
const nlohmann::json& member_or_null(const nlohmann::json& document, std::string_view name) {
  // The null is static because the function returns a reference, which must not point to a local.
  // When the member is found, the reference points into the document, so the document has to
  // outlive it.
  static const nlohmann::json kNull;
  if (!document.is_object()) return kNull;
  const auto found = document.find(name);
  return found == document.end() ? kNull : *found;
}

}  // namespace

A2aTaskRecord task_summary_from_push_payload(const PushDeliveryRecord& delivery) {
  A2aTaskRecord summary;
  summary.id = delivery.taskId;
  const nlohmann::json payload = parse_untrusted_json_or_null(delivery.payloadJson);
  if (std::optional<A2aTaskRecord> task =
          parse_a2a_task_record(json_member_text(payload, "task"))) {
    // A parsed task replaces the whole summary, including the id set from the delivery above.
    summary = std::move(*task);
  }
  if (is_blank(summary.id) && json_member_text(payload, "kind") == "task") {
    summary.id = json_member_text(payload, "id");
    summary.context_id = json_member_text(payload, "contextId");
    summary.state = json_member_text(member_or_null(payload, "status"), "state");
  }
  if (is_blank(summary.id)) {
    const nlohmann::json& update = member_or_null(payload, "statusUpdate");
    summary.id = json_member_text(update, "taskId");
    summary.context_id = json_member_text(update, "contextId");
    summary.state = json_member_text(member_or_null(update, "status"), "state");
  }
  if (is_blank(summary.id)) {
    const nlohmann::json& update = member_or_null(payload, "artifactUpdate");
    summary.id = json_member_text(update, "taskId");
    summary.context_id = json_member_text(update, "contextId");
  }
  if (is_blank(summary.id)) summary.id = delivery.taskId;
  return summary;
}

}  // namespace tamrel
