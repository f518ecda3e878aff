/*
 * Turns relay messages into single lines of JSON and back. A writer opens an object with its type,
 * appends the other members in a fixed order, then closes the object and the line. A reader parses
 * the line once and copies the members it knows into a plain struct, where bad input shows up as
 * empty texts and false flags rather than as an error. The readers do not look at the type, so a
 * caller picks the reader itself, usually after asking for the frame type. No state is kept
 * between calls.
 */
#include "remote/relay_frames.h"

#include <optional>

#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

using json = nlohmann::json;

// The length decides the comma: an object that holds only its opening brace has size 1 and gets
// none. So "{" becomes {"ok":true, while {"type":"x" gains ,"ok":true. The key is copied without
// escaping, so it must be a name that needs none, as the literals passed here are.
void append_flag_member(std::string& out, std::string_view key, bool value) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
  out += value ? "true" : "false";
}

// The returned object is still open, so that members can be appended; it is not valid JSON until
// frame_end has closed it.
std::string frame_start(std::string_view type) {
  std::string out = "{";
  append_json_string_member(out, "type", type);
  return out;
}

// The newline is the frame boundary: the session reads with getline. Line breaks inside texts must
// therefore already be escaped, or one frame would arrive as two.
std::string frame_end(std::string out) {
  out += "}\n";
  return out;
}

// A member of another kind (a number, an object) is no text of the frame: it reads as empty, so
// a malformed frame is refused instead of carrying JSON syntax into a name or a body.
std::string text_member(const json& document, std::string_view name) {
  if (!document.is_object()) return {};
  const auto found = document.find(name);
  if (found == document.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// Every failure ends as an empty object, so the readers can look up members without an error path
// of their own and simply find none.
json parse_frame(std::string_view line) {
  std::optional<json> document = parse_untrusted_json(trimmed_view(line));
  if (!document || !document->is_object()) return json::object();
  // The move hands over the parsed tree; returning the dereferenced optional as it is would copy
  // the whole document.
  return std::move(*document);
}

}  // namespace

// Neither a dot nor a slash is allowed, so an accepted id cannot be "..", hold a separator or
// bring its own extension. Length counts bytes: 128 pass, 129 do not.
bool is_relay_file_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    // Explicit ranges do not depend on the locale, and bytes above 0x7F fail whether char is
    // signed or not.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string relay_hello_frame() {
  std::string out = frame_start("hello");
  append_json_string_member(out, "protocol_version", kRelayProtocolVersion);
  append_json_string_member(out, "node_name", "local");
  return frame_end(std::move(out));
}

// The flags go out as bare JSON true or false, unlike the protocol version, which is a text.
std::string relay_deliver_frame(const RelayDeliverFrame& frame) {
  std::string out = frame_start("deliver");
  append_json_string_member(out, "protocol_version", kRelayProtocolVersion);
  append_json_string_member(out, "request_id", frame.request_id);
  append_json_string_member(out, "target", frame.target);
  append_json_string_member(out, "body", frame.body);
  append_flag_member(out, "strict", frame.strict);
  append_flag_member(out, "body_is_final_visible", frame.body_is_final_visible);
  append_flag_member(out, "sender_resolved", frame.sender_resolved);
  append_json_string_member(out, "sender_agent", frame.sender_agent);
  append_json_string_member(out, "sender_node", frame.sender_node);
  append_json_string_member(out, "sender_source", frame.sender_source);
  // This tests for empty, not blank: a provider of one space is still written, and the session,
  // which tests for blank, then treats the frame as having no direct target. Once the pair is
  // there, the display name and node id are written even when empty.
  if (!frame.target_provider.empty() && !frame.target_provider_session_id.empty()) {
    append_json_string_member(out, "target_provider", frame.target_provider);
    append_json_string_member(out, "target_provider_session_id", frame.target_provider_session_id);
    append_json_string_member(out, "target_display_name", frame.target_display_name);
    append_json_string_member(out, "target_node_id", frame.target_node_id);
  }
  return frame_end(std::move(out));
}

// Empty texts are written too, so a success still carries "error":"" and the set of members is the
// same for either outcome.
std::string relay_deliver_result_frame(const RelayDeliverResultFrame& frame) {
  std::string out = frame_start("deliver_result");
  append_json_string_member(out, "protocol_version", kRelayProtocolVersion);
  append_json_string_member(out, "request_id", frame.request_id);
  append_flag_member(out, "ok", frame.ok);
  append_json_string_member(out, "message_id", frame.message_id);
  append_json_string_member(out, "state", frame.state);
  append_json_string_member(out, "target", frame.target);
  append_json_string_member(out, "provider", frame.provider);
  append_json_string_member(out, "error", frame.error);
  append_json_string_member(out, "detail", frame.detail);
  return frame_end(std::move(out));
}

std::string relay_error_frame(const RelayErrorFrame& frame) {
  std::string out = frame_start("error");
  append_json_string_member(out, "protocol_version", kRelayProtocolVersion);
  append_json_string_member(out, "request_id", frame.request_id);
  append_json_string_member(out, "error", frame.error);
  return frame_end(std::move(out));
}

// Alone among the writers here, this one puts no protocol version in its frame.
std::string relay_upstream_message_frame(const RelayUpstreamMessageFrame& frame) {
  std::string out = frame_start("upstream_message");
  append_json_string_member(out, "message_id", frame.message_id);
  append_json_string_member(out, "target", frame.target);
  append_json_string_member(out, "body", frame.body);
  append_json_string_member(out, "from", frame.from);
  append_json_string_member(out, "from_node", frame.from_node);
  return frame_end(std::move(out));
}

// This parses the whole line, and the reader called afterwards parses it again; nothing is cached
// between the two.
std::string relay_frame_type(std::string_view line) {
  return text_member(parse_frame(line), "type");
}

// Half a direct target is copied as it stands; deciding whether the target is complete is left to
// the user of the struct.
RelayDeliverFrame read_relay_deliver_frame(std::string_view line) {
  const json document = parse_frame(line);
  RelayDeliverFrame frame;
  frame.request_id = text_member(document, "request_id");
  frame.target = text_member(document, "target");
  frame.body = text_member(document, "body");
  // The last argument is the value of a missing flag, the same false that the struct starts with.
  frame.strict = json_member_bool(document, "strict", false);
  frame.body_is_final_visible = json_member_bool(document, "body_is_final_visible", false);
  frame.sender_resolved = json_member_bool(document, "sender_resolved", false);
  frame.sender_agent = text_member(document, "sender_agent");
  frame.sender_node = text_member(document, "sender_node");
  frame.sender_source = text_member(document, "sender_source");
  frame.target_provider = text_member(document, "target_provider");
  frame.target_provider_session_id = text_member(document, "target_provider_session_id");
  frame.target_display_name = text_member(document, "target_display_name");
  frame.target_node_id = text_member(document, "target_node_id");
  return frame;
}

// A line that cannot be parsed gives ok == false and an empty request id, so garbage never reads
// as an accepted delivery.
RelayDeliverResultFrame read_relay_deliver_result_frame(std::string_view line) {
  const json document = parse_frame(line);
  RelayDeliverResultFrame frame;
  frame.request_id = text_member(document, "request_id");
  frame.ok = json_member_bool(document, "ok", false);
  frame.message_id = text_member(document, "message_id");
  frame.state = text_member(document, "state");
  frame.target = text_member(document, "target");
  frame.provider = text_member(document, "provider");
  frame.error = text_member(document, "error");
  frame.detail = text_member(document, "detail");
  return frame;
}

// As the type is not checked, this also serves to pull the request id out of another kind of
// frame, which the session does for its error answers. The braces follow the member order of the
// struct.
RelayErrorFrame read_relay_error_frame(std::string_view line) {
  const json document = parse_frame(line);
  return {text_member(document, "request_id"), text_member(document, "error")};
}

RelayUpstreamMessageFrame read_relay_upstream_message_frame(std::string_view line) {
  const json document = parse_frame(line);
  RelayUpstreamMessageFrame frame;
  frame.message_id = text_member(document, "message_id");
  frame.target = text_member(document, "target");
  frame.body = text_member(document, "body");
  frame.from = text_member(document, "from");
  frame.from_node = text_member(document, "from_node");
  return frame;
}

}  // namespace tamrel
