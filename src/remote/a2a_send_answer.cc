/*
 * Reduces the answer to a SendMessage call, which may come in several JSON shapes, to one flat
 * record. read_a2a_send_answer strips the JSON-RPC envelope when there is one, looks for a task or
 * a message inside, and fills the record from what it found; a task wins when both are present.
 * The lookup helpers treat a member of the wrong kind as absent, so an odd answer ends in empty
 * fields or an error text. The pointers passed between them all refer into the one parsed
 * document.
 */
#include "remote/a2a_send_answer.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {
namespace {

using nlohmann::json;

// Null stands for both a missing member and one that is not an object. The pointer refers into
// `value` and is valid only while that lives.
const json* object_member(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  return found != value.end() && found->is_object() ? &*found : nullptr;
}

std::string string_of(const json& value, std::string_view name) {
  if (!value.is_object()) return {};
  auto found = value.find(name);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The text parts of a message, under "parts" (JSON forms) or "content" (0.3 protobuf form).
std::string message_text(const json* message) {
  if (!message) return {};
  std::string text;
  // Both names are read, so a message that has both gives the text of "parts" first, then that of
  // "content".
  for (const char* name : {"parts", "content"}) {
    auto parts = message->find(name);
    if (parts == message->end() || !parts->is_array()) continue;
    for (const json& part : *parts) {
      const std::string piece = string_of(part, "text");
      // Skipping pieces without text keeps blank lines out: "a", no text, "b" gives "a\nb".
      if (piece.empty()) continue;
      if (!text.empty()) text += "\n";
      text += piece;
    }
  }
  return text;
}

std::string artifacts_text(const json& task) {
  auto artifacts = task.find("artifacts");
  if (artifacts == task.end() || !artifacts->is_array()) return {};
  std::string text;
  for (const json& artifact : *artifacts) {
    // An artifact keeps its text in the same member as a message, so the same reader serves; an
    // entry that is not an object goes in as null and yields nothing.
    const std::string piece = message_text(artifact.is_object() ? &artifact : nullptr);
    if (piece.empty()) continue;
    if (!text.empty()) text += "\n";
    text += piece;
  }
  return text;
}

// "completed", "TASK_STATE_COMPLETED" and "input-required" forms to the 1.0 spelling.
std::string local_task_state(std::string remote) {
  std::string word = to_lower_ascii(trim_ascii(remote));
  // Lowering comes first, so the 11 characters of the prefix match in either case.
  // "input-required" has no prefix and ends as TASK_STATE_INPUT_REQUIRED.
  if (word.starts_with("task_state_")) word.erase(0, 11);
  for (char& c : word) {
    if (c == '-') c = '_';
  }
  if (word == "cancelled") word = "canceled";
  for (std::string_view kept :
       {"completed", "canceled", "rejected", "failed", "input_required", "auth_required"}) {
    if (word != kept) continue;
    std::string state = "TASK_STATE_";
    for (char c : word) state += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return state;
  }
  // An empty or unknown state counts as still running, not as an error.
  return "TASK_STATE_WORKING";
}

bool looks_like_message(const json& value) {
  return string_of(value, "kind") == "message" ||
         (!string_of(value, "messageId").empty() && !value.contains("status"));
}

bool looks_like_task(const json& value) {
  return string_of(value, "kind") == "task" ||
         (!string_of(value, "id").empty() && object_member(value, "status"));
}

}  // namespace

A2aSendAnswer read_a2a_send_answer(std::string_view body, bool jsonrpc,
                                   std::string_view request_id) {
  A2aSendAnswer answer;
  const std::optional<json> document = parse_untrusted_json(body);
  if (!document || !document->is_object()) {
    answer.error = "A2A endpoint answer was not a JSON object.";
    return answer;
  }
  const json* payload = &*document;
  if (jsonrpc) {
    auto id = document->find("id");
    // The kind is tested before get, which would throw on a number; a numeric 7 therefore does not
    // match the request id "7".
    if (id == document->end() || !id->is_string() || id->get<std::string>() != request_id) {
      answer.error = "A2A JSON-RPC answer does not carry the request's id.";
      return answer;
    }
    // A JSON-RPC error response has no result object, so it ends here as well.
    payload = object_member(*document, "result");
    if (!payload) {
      answer.error = "A2A JSON-RPC answer carries no result object.";
      return answer;
    }
  }

  // 1.0 wraps the payload in "task" or "message" (0.3 protobuf JSON: "msg"); 0.3 JSON-RPC
  // answers with the bare object and names its "kind".
  const json* task = object_member(*payload, "task");
  const json* message = object_member(*payload, "message");
  if (!message) message = object_member(*payload, "msg");
  if (!task && !message) {
    // The bare form is tried only when no wrapper was found.
    if (looks_like_task(*payload)) {
      task = payload;
    } else if (looks_like_message(*payload)) {
      message = payload;
    }
  }
  if (message && !task) {
    answer.is_message = true;
    answer.state = "TASK_STATE_COMPLETED";
    answer.reply_text = message_text(message);
    answer.reply_message_id = string_of(*message, "messageId");
    answer.context_id = string_of(*message, "contextId");
    answer.remote_task_id = string_of(*message, "taskId");
    return answer;
  }
  if (!task) {
    answer.error = "A2A endpoint answer is neither a task nor a message.";
    return answer;
  }
  answer.remote_task_id = string_of(*task, "id");
  answer.context_id = string_of(*task, "contextId");
  const json* status = object_member(*task, "status");
  const std::string remote_state = status ? string_of(*status, "state") : std::string();
  answer.state = local_task_state(remote_state);
  const json* status_message = status ? object_member(*status, "message") : nullptr;
  answer.reply_text = artifacts_text(*task);
  if (answer.reply_text.empty()) answer.reply_text = message_text(status_message);
  if (status_message) answer.reply_message_id = string_of(*status_message, "messageId");
  // The fields filled above stay set next to the error. The text quotes the remote spelling: state
  // "failed" with status text "quota" ends in "task state failed: quota".
  if (answer.state == "TASK_STATE_FAILED" || answer.state == "TASK_STATE_REJECTED") {
    answer.error = "A2A agent answered with task state " + trim_ascii(remote_state);
    const std::string reason = trim_ascii(message_text(status_message));
    if (!reason.empty()) answer.error += ": " + reason;
  }
  return answer;
}

}  // namespace tamrel
