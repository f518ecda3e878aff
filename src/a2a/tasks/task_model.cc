/*
 * Turns a task record into the JSON text that is stored or sent to a client, in the 1.0 or the 0.3
 * form, and reads such text back. Reading is lenient: parse_a2a_task_record fills defaults and
 * accepts members written as strings, but wants an id. Writing goes through a2a_task_document,
 * which lays the program's own fields into the metadata under the names the reader looks for, so a
 * record survives the round trip. member_texts then renders each member of that document once, and
 * the stored text and the client's answer are joined from those pieces. The functions share no
 * state; what ties them together is that a history left null by the reader makes the writer throw.
 */
#include "a2a/tasks/task_model.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/json_members.h"
#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

using Json = nlohmann::json;

// In lower case because states are lowered before they are compared with it.
constexpr std::string_view kStatePrefix = "task_state_";

// Only exactly "0.3", apart from outer spaces, selects the older form; an empty or any other
// version gets the 1.0 form.
bool is_v03(std::string_view protocol_version) {
  return trimmed_view(protocol_version) == "0.3";
}

// Task texts are repaired, never refused: a display name or error text with broken UTF-8
// must not cost a delivered message its task line.
Json text(std::string_view value) {
  // The JSON library throws when it dumps a string that is not valid UTF-8, so every text that did
  // not come out of a parsed document should pass through here before it is put into one.
  return Json(utf8_repair(value));
}

// A member that is an object, or a string holding one, as a document; null otherwise.
Json member_document(const Json& document, std::string_view name) {
  if (!document.is_object()) return Json();
  const auto found = document.find(name);
  if (found == document.end()) return Json();
  // A value that is neither object nor string, such as an array or a number, is handed back as it
  // is, so callers still have to check the type. The history code relies on this for arrays of
  // parts.
  if (!found->is_string()) return *found;
  std::optional<Json> parsed = parse_untrusted_json(found->get_ref<const std::string&>());
  return parsed ? std::move(*parsed) : Json();
}

// A task that failed or was refused, in either spelling.
bool is_refusal_state(std::string_view state) {
  // "TASK_STATE_FAILED" and "failed" both end up as "failed". A cancelled task is not a refusal
  // and gets no failure message from this test.
  std::string word = to_lower_ascii(trim_ascii(std::string(state)));
  if (word.starts_with(kStatePrefix)) word.erase(0, kStatePrefix.size());
  return word == "failed" || word == "rejected";
}

// A task t without a reply id gets "t-reply". The id must come out the same on every rendering: a
// stored history already holds the reply under it, and a changing id would add the reply again
// each time the task is read and written.
std::string reply_message_id_or_default(const A2aTaskRecord& record) {
  std::string id = trim_ascii(record.reply_message_id);
  return id.empty() ? record.id + "-reply" : id;
}

// The stored "history": an array as written; another value is read as the text of its
// entries, with or without the brackets, and stays null when that does not parse.
Json read_history(const Json& document) {
  const auto found = document.find("history");
  if (found == document.end()) return Json::array();
  if (found->is_array()) return *found;
  // Brackets are taken off if present and put back below, so a string holding "[{...}]" and one
  // holding "{...},{...}" read the same.
  const std::string entries = json_array_inner_text(json_member_text(document, "history"));
  if (entries.empty()) return Json::array();
  std::optional<Json> parsed = parse_untrusted_json("[" + entries + "]");
  // Null marks entries that could not be read. An empty array here would let the next write
  // replace the history with nothing, while null makes the writer refuse.
  return parsed && parsed->is_array() ? std::move(*parsed) : Json();
}

// Used for both the task's metadata and the artifact's, so the two always name the same reply and
// sender.
Json reply_metadata(const A2aTaskRecord& record) {
  return {{"tamrelReplyMessageId", text(record.reply_message_id)},
          {"tamrelReplySenderAgent", text(record.reply_sender_agent)},
          {"tamrelReplySenderNode", text(node_or_local(record.reply_sender_node))}};
}

}  // namespace

// Gives none for text that is not a JSON object or has a blank id.
std::optional<A2aTaskRecord> parse_a2a_task_record(std::string_view json_text) {
  try {
    std::optional<Json> document = parse_untrusted_json(json_text);
    if (!document || !document->is_object()) return std::nullopt;
    A2aTaskRecord record;
    record.id = json_member_text(*document, "id");
    if (is_blank(record.id)) return std::nullopt;
    record.context_id = json_member_text(*document, "contextId");
    const Json status = member_document(*document, "status");
    record.state = json_member_text(status, "state");
    record.updated_at = json_member_text(status, "timestamp");
    const Json metadata = member_document(*document, "metadata");
    const auto meta = [&metadata](std::string_view name) {
      return json_member_text(metadata, name);
    };
    record.target_agent = meta("tamrelTargetAgent");
    record.target_provider = meta("tamrelTargetProvider");
    record.target_provider_session_id = meta("tamrelTargetProviderSessionId");
    record.requester_client_id = meta("tamrelRequesterClientId");
    record.requester_agent = meta("tamrelRequesterAgent");
    record.requester_node = meta("tamrelRequesterNode");
    record.message_id = meta("tamrelMessageId");
    record.error_code = meta("tamrelErrorCode");
    record.error_message = meta("tamrelErrorMessage");
    record.operation = meta("tamrelOperation");
    record.created_agent_id = meta("tamrelCreatedAgentId");
    record.created_agent_card_url = meta("tamrelCreatedAgentCardUrl");
    record.created_agent_endpoint_url = meta("tamrelCreatedAgentEndpointUrl");
    record.remote_task_id = meta("tamrelRemoteTaskId");
    record.reply_body = meta("tamrelReplyBody");
    record.reply_message_id = meta("tamrelReplyMessageId");
    record.reply_sender_agent = meta("tamrelReplySenderAgent");
    record.reply_sender_node = meta("tamrelReplySenderNode");
    // The events are cut into element texts first and parsed one by one, so a single bad element
    // does not cost the others.
    for (const std::string& element : json_array_element_texts(meta("tamrelEvents"))) {
      A2aTaskEvent event;
      std::optional<Json> parsed = parse_untrusted_json(element);
      if (parsed) {
        event.timestamp = json_member_text(*parsed, "timestamp");
        event.state = json_member_text(*parsed, "state");
        event.code = json_member_text(*parsed, "code");
        event.message = json_member_text(*parsed, "message");
      }
      // An element that does not parse still takes its place as an empty event, which keeps the
      // number and order of events.
      record.events.push_back(std::move(event));
    }
    record.history = read_history(*document);
    // The same defaults for every reader: a task without a context is its own context, and a blank
    // node means the local one.
    if (is_blank(record.context_id)) record.context_id = record.id;
    if (is_blank(record.requester_node)) record.requester_node = "local";
    if (is_blank(record.reply_sender_node)) record.reply_sender_node = "local";
    return record;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

namespace {

// The task in the form of the version; a2a_task_to_json_for_version is its compact dump.
Json a2a_task_document(const A2aTaskRecord& record, std::string_view protocol_version) {
  const bool v03 = is_v03(protocol_version);
  const bool has_reply = !is_blank(record.reply_body);
  const std::string reply_id = reply_message_id_or_default(record);
  // Thrown before anything is built. It passes through every function that renders a record, so
  // callers must expect it for a record whose stored history was unreadable.
  if (!record.history.is_array()) {
    throw std::invalid_argument("A2A task history is not a valid JSON array");
  }
  Json reply_message;
  // Built once and placed both in the status and at the end of the history, so both show the same
  // id and text.
  if (has_reply) {
    reply_message = a2a_message_document(reply_id, record.context_id, record.id, "ROLE_AGENT",
                                         record.reply_body, v03);
  }

  Json task = Json::object();
  task["id"] = text(record.id);
  task["contextId"] = text(record.context_id);

  Json status = Json::object();
  // The 1.0 form writes the state just as the record holds it; only the 0.3 form rewrites the
  // spelling.
  status["state"] = text(v03 ? task_state_for_version(record.state, true) : record.state);
  // Without a time of its own the task takes that of its last event, and with neither the member
  // is left out.
  std::string timestamp = trim_ascii(record.updated_at);
  if (timestamp.empty() && !record.events.empty()) {
    timestamp = trim_ascii(record.events.back().timestamp);
  }
  if (!timestamp.empty()) status["timestamp"] = text(timestamp);
  // A reply wins over the failure text: a failed task that has a reply shows the reply here and
  // its error only in the metadata.
  if (has_reply) {
    status["message"] = reply_message;
  } else if (is_refusal_state(record.state) && !is_blank(record.error_message)) {
    // Clients show the status message, not the metadata: a refusal says why there too.
    status["message"] = a2a_message_document(trim_ascii(record.id) + "-failure", record.context_id,
                                             record.id, "ROLE_AGENT", record.error_message, v03);
  }
  task["status"] = std::move(status);

  Json metadata = {{"tamrelTargetAgent", text(record.target_agent)},
                   {"tamrelTargetProvider", text(record.target_provider)},
                   {"tamrelTargetProviderSessionId", text(record.target_provider_session_id)},
                   {"tamrelRequesterClientId", text(record.requester_client_id)},
                   {"tamrelRequesterAgent", text(record.requester_agent)},
                   {"tamrelRequesterNode", text(node_or_local(record.requester_node))},
                   {"tamrelMessageId", text(record.message_id)}};
  // The reply's node alone does not count as a reply, because the reader sets it to "local" on
  // every task that has none.
  if (!is_blank(record.reply_message_id) || !is_blank(record.reply_sender_agent) || has_reply) {
    metadata.update(reply_metadata(record));
    metadata["tamrelReplyBody"] = text(record.reply_body);
  }
  // Code and message are written together even if one is blank.
  if (!is_blank(record.error_code) || !is_blank(record.error_message)) {
    metadata["tamrelErrorCode"] = text(record.error_code);
    metadata["tamrelErrorMessage"] = text(record.error_message);
  }
  if (!is_blank(record.remote_task_id))
    metadata["tamrelRemoteTaskId"] = text(record.remote_task_id);
  if (!is_blank(record.operation)) metadata["tamrelOperation"] = text(record.operation);
  // The card and endpoint URLs depend on the agent id; without it they are not written.
  if (!is_blank(record.created_agent_id)) {
    metadata["tamrelCreatedAgentId"] = text(record.created_agent_id);
    metadata["tamrelCreatedAgentCardUrl"] = text(record.created_agent_card_url);
    metadata["tamrelCreatedAgentEndpointUrl"] = text(record.created_agent_endpoint_url);
  }
  Json events = Json::array();
  for (const A2aTaskEvent& event : record.events) {
    events.push_back({{"timestamp", text(event.timestamp)},
                      {"state", text(event.state)},
                      {"code", text(event.code)},
                      {"message", text(event.message)}});
  }
  // Written even when there are no events, as an empty array.
  metadata["tamrelEvents"] = std::move(events);
  task["metadata"] = std::move(metadata);

  Json history = history_for_version(record.history, v03);
  // Looks in the record's own history, not the converted copy. A task read back from the log
  // already holds its reply there, and this test keeps it from being appended again.
  if (has_reply && !history_contains_message_id(record.history, reply_id)) {
    history.push_back(reply_message);
  }
  if (!history.empty()) task["history"] = std::move(history);

  if (has_reply) {
    Json part = {{"text", text(record.reply_body)}};
    if (v03) part["kind"] = "text";
    // Falls back on the id of the message that was answered, not on the default reply id used for
    // the reply message. Both choices are fields of the record, so the reference stays valid.
    const std::string& source_id =
        is_blank(record.reply_message_id) ? record.message_id : record.reply_message_id;
    task["artifacts"] = Json::array({{{"artifactId", "reply-" + a2a_slug(source_id)},
                                      {"name", "Provider reply"},
                                      {"parts", Json::array({part})},
                                      {"metadata", reply_metadata(record)}}});
  }
  if (v03) task["kind"] = "task";
  return task;
}

// The compact text of each member of a task document, each rendered once, in the document's
// order; the history's entries also apart, since an answer may keep only the newest.
struct MemberTexts {
  // Key and rendered value, in the order in which the document lists them.
  std::vector<std::pair<std::string, std::string>> members;
  bool history_is_array = false;
  std::vector<std::string> history;

  // Null when the document has no such member. The pointer leads into the list above and is good
  // only while that list is unchanged.
  const std::string* find(std::string_view name) const {
    for (const auto& [key, text] : members)
      if (key == name) return &text;
    return nullptr;
  }
};

MemberTexts member_texts(const Json& task) {
  MemberTexts texts;
  // Anything but an object gives no members; an answer built from that is "{}", or holds just an
  // empty artifacts array if artifacts were asked for.
  if (!task.is_object()) return texts;
  for (const auto& [key, value] : task.items()) {
    std::string text;
    if (key == "history" && value.is_array()) {
      texts.history_is_array = true;
      text = "[";
      for (const Json& entry : value) {
        // Each entry is dumped once and used twice, for the full history text and for an answer
        // that keeps only some entries.
        texts.history.push_back(entry.dump());
        // A length above one means something already follows the opening bracket, so a comma is
        // due.
        if (text.size() > 1) text += ',';
        text += texts.history.back();
      }
      text += "]";
    } else {
      text = value.dump();
    }
    texts.members.emplace_back(key, std::move(text));
  }
  return texts;
}

// The document's compact dump.
std::string dump_of_members(const MemberTexts& texts) {
  std::string out = "{";
  for (const auto& [key, text] : texts.members) {
    if (out.size() > 1) out += ',';
    // Dumping the key as a JSON string adds the quotes and any escapes it needs.
    out += Json(key).dump();
    out += ':';
    out += text;
  }
  out += "}";
  return out;
}

// Writes a fixed set of members in a fixed order: id, contextId, status, artifacts, history,
// metadata, kind. A member outside that set does not reach the client.
std::string response_of_members(const MemberTexts& texts, std::optional<int32_t> history_length,
                                bool include_artifacts) {
  const auto member_text = [&texts](std::string_view name) {
    const std::string* found = texts.find(name);
    return found ? *found : std::string();
  };
  std::string out = "{";
  bool wrote = false;
  for (const std::string_view name : {"id", "contextId", "status"}) {
    const std::string value = member_text(name);
    if (!value.empty()) append_raw_json_member(out, wrote, name, value);
  }
  if (include_artifacts) {
    std::string artifacts = member_text("artifacts");
    // When artifacts are wanted, having none is said with an empty array; when they are not
    // wanted, the member is missing.
    append_raw_json_member(out, wrote, "artifacts", artifacts.empty() ? "[]" : artifacts);
  }
  // No length means the whole history, zero or less means no history member. Negative values must
  // stop here, since the cast below would turn them into huge counts.
  if (!history_length || *history_length > 0) {
    std::string history = member_text("history");
    if (history_length && texts.history_is_array) {
      // The newest entries, as many as asked for.
      const std::size_t keep =
          std::min<std::size_t>(texts.history.size(), static_cast<std::size_t>(*history_length));
      history = "[";
      // With five entries and a length of 2, keep is 2 and the loop starts at index 3, giving the
      // last two. A length of 9 is cut to 5, so the start is 0 and never falls below it.
      for (std::size_t i = texts.history.size() - keep; i < texts.history.size(); ++i) {
        if (history.size() > 1) history += ',';
        history += texts.history[i];
      }
      history += "]";
    }
    // A task without history yields an empty text, and the member is then dropped rather than
    // written as an empty array.
    append_raw_json_member(out, wrote, "history", history);
  }
  append_raw_json_member(out, wrote, "metadata", member_text("metadata"));
  // Only the 0.3 form has a kind, so for 1.0 this adds nothing.
  append_raw_json_member(out, wrote, "kind", member_text("kind"));
  out += "}";
  return out;
}

}  // namespace

std::string a2a_task_to_json_for_version(const A2aTaskRecord& record,
                                         std::string_view protocol_version) {
  return a2a_task_document(record, protocol_version).dump();
}

// The 1.0 form is also the one a2a_task_stored_and_response produces for the log.
std::string a2a_task_to_json(const A2aTaskRecord& record) {
  return a2a_task_to_json_for_version(record, "1.0");
}

std::string a2a_task_response_json(std::string_view task_json,
                                   std::optional<int32_t> history_length, bool include_artifacts,
                                   std::string_view protocol_version) {
  // Goes through the record, so a line stored in the 1.0 form can be answered in either form.
  if (std::optional<A2aTaskRecord> record = parse_a2a_task_record(task_json)) {
    return response_of_members(member_texts(a2a_task_document(*record, protocol_version)),
                               history_length, include_artifacts);
  }
  // Text that is no task record is still answered from its own members, as they stand and without
  // conversion to the version. Text that is not JSON at all yields no members.
  const std::optional<Json> document = parse_untrusted_json(task_json);
  return response_of_members(member_texts(document ? *document : Json()), history_length,
                             include_artifacts);
}

A2aTaskTexts a2a_task_stored_and_response(const A2aTaskRecord& record,
                                          std::optional<int32_t> history_length,
                                          bool include_artifacts,
                                          std::string_view protocol_version) {
  // A 1.0 client's answer is cut from these same pieces, so the document is built and rendered
  // once for both texts. The 0.3 form differs in state, roles, parts and kinds and needs a
  // document of its own.
  const MemberTexts stored = member_texts(a2a_task_document(record, "1.0"));
  A2aTaskTexts texts;
  texts.stored = dump_of_members(stored);
  texts.response = is_v03(protocol_version)
                       ? response_of_members(member_texts(a2a_task_document(record, "0.3")),
                                             history_length, include_artifacts)
                       : response_of_members(stored, history_length, include_artifacts);
  return texts;
}

// Compares whole words, with and without the prefix and with one or two letters l in "cancelled".
// Everything else, including an empty or unknown state and input required, counts as open.
bool is_terminal_task_state(std::string_view state) {
  const std::string word = to_lower_ascii(trim_ascii(std::string(state)));
  for (const std::string_view terminal :
       {"task_state_completed", "task_state_failed", "task_state_canceled", "task_state_cancelled",
        "task_state_rejected", "completed", "failed", "canceled", "cancelled", "rejected"}) {
    if (word == terminal) return true;
  }
  return false;
}

// For 0.3, "TASK_STATE_INPUT_REQUIRED" is lowered, loses its prefix and becomes "input-required".
// A state without the prefix is only trimmed and lowered, since it is taken to be in the short
// form already.
std::string task_state_for_version(std::string_view state, bool v03_form) {
  if (!v03_form) return std::string(state);
  std::string word = to_lower_ascii(trim_ascii(std::string(state)));
  if (!word.starts_with(kStatePrefix)) return word;
  word.erase(0, kStatePrefix.size());
  for (char& c : word) {
    if (c == '_') c = '-';
  }
  return word;
}

void append_task_event(A2aTaskRecord& record, std::string_view state, std::string_view code,
                       std::string_view message) {
  std::string now = utc_timestamp();
  // The task's time and the event's are the same value; it has to be copied here, before the event
  // takes the string over. The given state goes into the event only, and setting record.state is
  // left to the caller.
  record.updated_at = now;
  record.events.push_back(
      {std::move(now), std::string(state), std::string(code), std::string(message)});
}

// Builds the text by hand, so the members keep the order written here, whereas a dumped document
// sorts its keys. Every value is escaped; the rest is fixed text.
std::string a2a_message_json(std::string_view message_id, std::string_view context_id,
                             std::string_view task_id, std::string_view role,
                             std::string_view text_value, bool v03_form) {
  std::string role_text(role);
  // Only the exact name ROLE_AGENT becomes the agent; any other role is written as the user.
  if (v03_form) role_text = role == "ROLE_AGENT" ? "agent" : "user";
  std::string out = "{\"messageId\":\"" + json_escape(message_id) + "\",\"contextId\":\"" +
                    json_escape(context_id) + "\",\"taskId\":\"" + json_escape(task_id) +
                    "\",\"role\":\"" + json_escape(role_text) + "\",\"parts\":[{";
  if (v03_form) out += "\"kind\":\"text\",";
  out += "\"text\":\"" + json_escape(text_value) + "\"}]";
  if (v03_form) out += ",\"kind\":\"message\"";
  out += "}";
  return out;
}

Json a2a_message_document(std::string_view message_id, std::string_view context_id,
                          std::string_view task_id, std::string_view role,
                          std::string_view text_value, bool v03_form) {
  return a2a_message_document(message_id, context_id, task_id, role,
                              std::vector<std::string>{std::string(text_value)}, v03_form);
}

// Each text becomes a part of its own, in order; an empty list gives a message with an empty parts
// array.
Json a2a_message_document(std::string_view message_id, std::string_view context_id,
                          std::string_view task_id, std::string_view role,
                          const std::vector<std::string>& texts, bool v03_form) {
  std::string role_text(role);
  if (v03_form) role_text = role == "ROLE_AGENT" ? "agent" : "user";
  Json parts = Json::array();
  for (const std::string& text_value : texts) {
    // The text goes through the UTF-8 repair, so the finished message can be dumped without
    // throwing.
    Json part = {{"text", text(text_value)}};
    if (v03_form) part["kind"] = "text";
    parts.push_back(std::move(part));
  }
  Json message = {{"messageId", text(message_id)},
                  {"contextId", text(context_id)},
                  {"taskId", text(task_id)},
                  {"role", text(role_text)},
                  {"parts", std::move(parts)}};
  if (v03_form) message["kind"] = "message";
  return message;
}

// Removes one outer pair of brackets: "[1, 2]" gives "1, 2", "[]" gives an empty string, and text
// without brackets comes back trimmed.
std::string json_array_inner_text(std::string_view text_value) {
  std::string trimmed = trim_ascii(std::string(text_value));
  if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    return trim_ascii(trimmed.substr(1, trimmed.size() - 2));
  }
  return trimmed;
}

std::vector<std::string> json_array_element_texts(std::string_view text_value) {
  const std::string_view trimmed = trimmed_view(text_value);
  std::vector<std::string> elements;
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return elements;
  // The closing bracket is cut off but the opening one stays, which is why the scan starts at 1.
  // In [{"a":1}, 2] the first element runs from 1 to 8, the comma and space are skipped, and the
  // second runs from 10 to 11, the end of inner.
  const std::string_view inner = trimmed.substr(0, trimmed.size() - 1);
  std::size_t i = 1;
  while (i < inner.size()) {
    // Commas are skipped like spaces, so an extra one between elements makes no empty element.
    if (is_ascii_space(inner[i]) || inner[i] == ',') {
      ++i;
      continue;
    }
    const std::size_t end = json_value_end(inner, i);
    // Where no end of the value can be found the scan stops, and the elements read so far are
    // still returned.
    if (end == std::string_view::npos) break;
    elements.emplace_back(inner.substr(i, end - i));
    i = end;
  }
  return elements;
}

// For 1.0, and for a value that is not an array, the history goes back untouched. For 0.3 each
// entry is built anew from its ids, role, part texts and part metadata; its other members are not
// carried over.
Json history_for_version(const Json& history, bool v03_form) {
  if (!v03_form || !history.is_array()) return history;
  Json entries = Json::array();
  for (const Json& entry : history) {
    std::vector<std::string> part_texts;
    const Json parts = member_document(entry, "parts");
    if (parts.is_array()) {
      for (const Json& part : parts) part_texts.push_back(json_member_text(part, "text"));
    }
    // An entry without parts still gets one part, with an empty text.
    if (part_texts.empty()) part_texts.emplace_back();
    // Accepts the role in either version's spelling and any case; whatever is not the agent counts
    // as the user.
    const std::string role = to_lower_ascii(json_member_text(entry, "role"));
    Json message = a2a_message_document(
        json_member_text(entry, "messageId"), json_member_text(entry, "contextId"),
        json_member_text(entry, "taskId"),
        role == "agent" || role == "role_agent" ? "ROLE_AGENT" : "ROLE_USER", part_texts, true);
    // A 0.3 text part has metadata but no media type.
    if (parts.is_array()) {
      Json& written = message["parts"];
      // The new message has one part for each source part in the same order, so equal indexes
      // belong together. With no source parts the loop does not run and the filler part gets no
      // metadata.
      for (std::size_t i = 0; i < parts.size() && i < written.size(); ++i) {
        if (parts[i].is_object() && parts[i].contains("metadata"))
          written[i]["metadata"] = parts[i]["metadata"];
      }
    }
    entries.push_back(std::move(message));
  }
  return entries;
}

// A blank id is never found, so entries that lack an id do not match it. Only the wanted id is
// trimmed; the entries' ids are compared as written.
bool history_contains_message_id(const Json& history, std::string_view message_id) {
  const std::string_view wanted = trimmed_view(message_id);
  if (wanted.empty() || !history.is_array()) return false;
  for (const Json& entry : history) {
    if (json_member_text(entry, "messageId") == wanted) return true;
  }
  return false;
}

// The value must already be JSON text and the key needs no escaping, because both are copied as
// they are. A blank value means the member is absent and is skipped without leaving a comma;
// wrote_member carries the comma's state from one call to the next.
void append_raw_json_member(std::string& out, bool& wrote_member, std::string_view key,
                            std::string_view value_json) {
  if (is_blank(value_json)) return;
  if (wrote_member) out += ",";
  out += "\"";
  out += key;
  out += "\":";
  out += value_json;
  wrote_member = true;
}

// Milliseconds since the Unix epoch by the wall clock, which can jump when the system time is set.
int64_t current_time_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tamrel
