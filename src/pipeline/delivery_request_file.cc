/*
 * Moves a DeliveryRequest between processes through a JSON file. The writer renders a flat object
 * of text members and publishes it; the full reader checks the type, copies the members back and
 * rebuilds the target row, while a lighter reader recovers just the fields that say whose request
 * it was. Writer and readers agree only through the spelling of the member names, so a new or
 * renamed field must be changed in each place that uses it. The mode is written but not returned
 * by either reader.
 */
#include "pipeline/delivery_request_file.h"

#include <fstream>
#include <map>
#include <stdexcept>

#include "foundation/file_publish.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "registry/agent_identity.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

const char* flag_text(bool flag) {
  return flag ? "true" : "false";
}

}  // namespace

// Builds the text in memory without touching the disk. Derived fields of the target are left out,
// because the full reader works them out again from the members written here.
std::string render_delivery_request(const DeliveryRequest& request, const std::string& mode) {
  // The target is a row as the registry or a request file gave it, normalised there.
  const AgentRecord& target = request.target;
  std::string out = "{";
  append_json_string_member(out, "type", "delivery_worker_request");
  append_json_string_member(out, "mode", mode);
  append_json_string_member(out, "test_id", request.test_id);
  append_json_string_member(out, "message_id", request.message_id);
  append_json_string_member(out, "target_agent_id", target.agent_id);
  append_json_string_member(out, "target_public_agent_id", target.public_agent_id);
  append_json_string_member(out, "target_display_name", target.display_name);
  append_json_string_member(out, "target_provider", target.provider);
  append_json_string_member(out, "target_provider_session_id", target.provider_session_id);
  append_json_string_member(out, "target_node_id", target.node_id);
  append_json_string_member(out, "target_normalization_schema", target.normalization_schema);
  append_json_string_member(out, "target_provider_surface", target.provider_surface);
  append_json_string_member(out, "target_delivery_binding", target.delivery_binding);
  append_json_string_member(out, "target_response_identity_binding",
                            target.response_identity_binding);
  append_json_string_member(out, "target_delivery_verification_source",
                            target.delivery_verification_source);
  // Flags are stored as the JSON strings "true" and "false", unlike the bare booleans of a
  // worker's result line, so that the reader can treat each member as text and convert with
  // parse_flag_text.
  append_json_string_member(out, "sender_resolved", flag_text(request.sender.resolved));
  append_json_string_member(out, "sender_agent", request.sender.sender_agent);
  append_json_string_member(out, "sender_reply_address", request.sender.sender_reply_address);
  append_json_string_member(out, "sender_node", request.sender.sender_node);
  append_json_string_member(out, "sender_source", request.sender.sender_source);
  append_json_string_member(out, "live_upstream_outbox_path", request.live_upstream_outbox_path);
  append_json_string_member(out, "model_vendor", request.model_vendor);
  append_json_string_member(out, "model_id", request.model_id);
  append_json_string_member(out, "model_family", request.model_family);
  append_json_string_member(out, "requested_delivery_method", request.requested_delivery_method);
  append_json_string_member(out, "source_context", request.source_context);
  append_json_string_member(out, "final_visible_body", request.final_visible_body);
  append_json_string_member(out, "callback_expected", flag_text(request.callback_expected));
  append_json_string_member(out, "strict", flag_text(request.strict));
  out += "}\n";
  return out;
}

void write_delivery_request_file(const fs::path& path, const DeliveryRequest& request,
                                 const std::string& mode) {
  std::error_code ec;
  // A folder that already exists sets no error. A real failure is turned into an exception that
  // names the step, before anything is rendered or written.
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    throw std::runtime_error("could not create delivery worker temp directory: " + ec.message());
  const std::string text = render_delivery_request(request, mode);
  // Exclusive temporary file, never through a link, then a rename over any older request.
  publish_file_or_throw(path, text, "could not write delivery worker request");
}

// Accepts "true", "1" and "yes" in any letter case and with blanks around them, so " YES " is
// true. Anything else is false, including the empty text that stands for a missing member.
bool parse_flag_text(const std::string& text) {
  const std::string flag = to_lower_ascii(trim_ascii(text));
  return flag == "true" || flag == "1" || flag == "yes";
}

// Callers must look at error, not at the returned request: both failure returns give a default
// request that could pass for an empty one. After a successful read error is empty.
DeliveryRequest read_delivery_request(const fs::path& path, std::string& error) {
  const std::string text = read_file_text(path, &error, kMaxDeliveryRequestFileBytes);
  if (!error.empty()) return DeliveryRequest{};
  // One parse for every member: bodies may be large.
  const std::map<std::string, std::string> members = json_object_to_string_map(text);
  // A missing member reads as empty text rather than failing, so a file without "model_id" still
  // loads with an empty model_id, and one without "strict" loads with strict false. Only the type
  // is required.
  auto field = [&members](const char* key) {
    const auto found = members.find(key);
    return found == members.end() ? std::string() : found->second;
  };
  // Tested before any member is copied, so a JSON object of another kind ends as an error and not
  // as a request full of empty fields.
  if (field("type") != "delivery_worker_request") {
    error = "request file is not a delivery_worker_request";
    return DeliveryRequest{};
  }
  DeliveryRequest request;
  request.test_id = field("test_id");
  request.message_id = field("message_id");
  // A reference into request, so the assignments and the normalisation below fill the row that is
  // returned.
  AgentRecord& target = request.target;
  target.agent_id = field("target_agent_id");
  target.public_agent_id = field("target_public_agent_id");
  target.display_name = field("target_display_name");
  target.provider = field("target_provider");
  target.provider_session_id = field("target_provider_session_id");
  target.node_id = field("target_node_id");
  target.normalization_schema = field("target_normalization_schema");
  target.provider_surface = field("target_provider_surface");
  target.delivery_binding = field("target_delivery_binding");
  target.response_identity_binding = field("target_response_identity_binding");
  target.delivery_verification_source = field("target_delivery_verification_source");
  // The file carries neither flag, so a row read from it is taken as enabled and sendable. Both
  // are set before the normalisation, which then works on the complete row.
  target.enabled = true;
  target.sendable = true;
  // The worker's one normalisation of the row: the file does not carry the derived fields.
  normalize_agent_record(target);
  request.sender.resolved = parse_flag_text(field("sender_resolved"));
  request.sender.sender_agent = field("sender_agent");
  request.sender.sender_reply_address = field("sender_reply_address");
  request.sender.sender_node = field("sender_node");
  request.sender.sender_source = field("sender_source");
  request.live_upstream_outbox_path = field("live_upstream_outbox_path");
  request.model_vendor = field("model_vendor");
  request.model_id = field("model_id");
  request.model_family = field("model_family");
  request.requested_delivery_method = field("requested_delivery_method");
  request.source_context = field("source_context");
  request.final_visible_body = field("final_visible_body");
  request.callback_expected = parse_flag_text(field("callback_expected"));
  request.strict = parse_flag_text(field("strict"));
  return request;
}

// Recovers the ids, the target and the source of a request without the checks of the full reader:
// the type is not tested, the target is not normalised and no error is reported. It can therefore
// still give what is present when the full reader rejects the file for its type. Callers must take
// an empty field as unknown.
DeliveryRequest read_delivery_request_attribution(const fs::path& path) {
  // No error pointer is passed, so the reason for a failed read is dropped; empty text gives back
  // a default request. The size limit is the same as in the full reader.
  const std::string text = read_file_text(path, nullptr, kMaxDeliveryRequestFileBytes);
  DeliveryRequest request;
  if (text.empty()) return request;
  // The document may be null for malformed text and is passed on unchecked, so these lookups rely
  // on json_member_text accepting null.
  const nlohmann::json document = parse_untrusted_json_or_null(text);
  request.test_id = json_member_text(document, "test_id");
  request.message_id = json_member_text(document, "message_id");
  request.target.display_name = json_member_text(document, "target_display_name");
  request.target.provider = json_member_text(document, "target_provider");
  request.target.provider_session_id = json_member_text(document, "target_provider_session_id");
  request.sender.sender_source = json_member_text(document, "sender_source");
  request.source_context = json_member_text(document, "source_context");
  return request;
}

}  // namespace tamrel
