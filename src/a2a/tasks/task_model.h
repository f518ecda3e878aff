// One version of an A2A task of the gateway: the record, its JSON text in the protocol forms
// "1.0" and "0.3", its parse, the message and history texts, events, state spellings and the
// response form that honours historyLength and includeArtifacts. Pure transformations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrel {

struct A2aTaskEvent {
  std::string timestamp;
  std::string state;
  std::string code;
  std::string message;

  bool operator==(const A2aTaskEvent&) const = default;
};

struct A2aTaskRecord {
  std::string id;
  std::string context_id;
  std::string target_agent;
  std::string target_provider;
  std::string target_provider_session_id;
  std::string requester_client_id;
  std::string requester_agent;
  std::string requester_node = "local";
  // The upper-case 1.0 spelling ("TASK_STATE_WORKING").
  std::string state;
  std::string updated_at;
  std::string message_id;
  std::string error_code;
  std::string error_message;
  // The task id another agent gave an outbound send, when it answered with a task.
  std::string remote_task_id;
  std::string reply_body;
  std::string reply_message_id;
  std::string reply_sender_agent;
  std::string reply_sender_node = "local";
  std::string operation;
  std::string created_agent_id;
  std::string created_agent_card_url;
  std::string created_agent_endpoint_url;
  // The messages in the 1.0 message form, oldest first. Anything but an array is a stored
  // history that did not parse: rendering such a record throws.
  nlohmann::json history = nlohmann::json::array();
  std::vector<A2aTaskEvent> events;  // oldest first

  bool operator==(const A2aTaskRecord&) const = default;
};

// No record for text that is not a JSON object or has a blank "id". Never throws.
std::optional<A2aTaskRecord> parse_a2a_task_record(std::string_view json_text);
// Compact JSON with sorted keys; "0.3" (trimmed) selects the 0.3 form, anything else 1.0.
// Strings that are not valid UTF-8 are written with U+FFFD. Throws std::invalid_argument when
// the history is not an array.
std::string a2a_task_to_json_for_version(const A2aTaskRecord& record,
                                         std::string_view protocol_version);
std::string a2a_task_to_json(const A2aTaskRecord& record);
// The task as GetTask, SendMessage and ListTasks answer it, members in the order id, contextId,
// status, artifacts, history, metadata, kind; a text that is no task is written from what can
// be read of it.
std::string a2a_task_response_json(std::string_view task_json,
                                   std::optional<int32_t> history_length, bool include_artifacts,
                                   std::string_view protocol_version);
struct A2aTaskTexts {
  std::string stored;    // the log line: a2a_task_to_json of the record
  std::string response;  // as a2a_task_response_json answers for that line
};
// Both texts of a version just made, each member rendered once; throws as the rendering does.
A2aTaskTexts a2a_task_stored_and_response(const A2aTaskRecord& record,
                                          std::optional<int32_t> history_length,
                                          bool include_artifacts,
                                          std::string_view protocol_version);

bool is_terminal_task_state(std::string_view state);
std::string task_state_for_version(std::string_view state, bool v03_form);
// Stamps the event and the record's updated_at with the current UTC time; the state field is
// the caller's.
void append_task_event(A2aTaskRecord& record, std::string_view state, std::string_view code,
                       std::string_view message);
// Members by concatenation: messageId, contextId, taskId, role, parts (and kind in 0.3).
std::string a2a_message_json(std::string_view message_id, std::string_view context_id,
                             std::string_view task_id, std::string_view role, std::string_view text,
                             bool v03_form);
// The same message as a document, strings repaired as in the task texts.
nlohmann::json a2a_message_document(std::string_view message_id, std::string_view context_id,
                                    std::string_view task_id, std::string_view role,
                                    std::string_view text, bool v03_form);
// A message of several text parts, in order.
nlohmann::json a2a_message_document(std::string_view message_id, std::string_view context_id,
                                    std::string_view task_id, std::string_view role,
                                    const std::vector<std::string>& texts, bool v03_form);

std::string json_array_inner_text(std::string_view text);
// The non-empty top-level elements of a bracketed text, as written; a scan, not a parse.
std::vector<std::string> json_array_element_texts(std::string_view text);
// The history in the form of the version: 1.0 as stored, 0.3 rewritten message by message.
nlohmann::json history_for_version(const nlohmann::json& history, bool v03_form);
bool history_contains_message_id(const nlohmann::json& history, std::string_view message_id);
// Appends ,"key":value when the value is not blank.
void append_raw_json_member(std::string& out, bool& wrote_member, std::string_view key,
                            std::string_view value_json);
// Milliseconds since 1970-01-01T00:00:00Z.
int64_t current_time_ms();

}  // namespace tamrel
