/*
 * Writes a create request as a JSON file and reads it back for the worker. The text is put
 * together by hand in a fixed member order, with the variable strings escaped, and is published
 * into a private operation folder. Reading parses the file as untrusted JSON, checks its type and
 * then the members a create cannot do without. Writer and reader share the type constant but spell
 * the member names separately, so a renamed member must be changed in both.
 */
#include "providers/antigravity/antigravity_cli_create_request.h"

#include "foundation/file_publish.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRequestType = "antigravity_cli_create_request";

// Builds one line of the object. The last member ends without a comma, as JSON allows none before
// the closing brace.
std::string member(const char* name, const std::string& value, bool last = false) {
  return std::string("  \"") + name + "\": \"" + json_escape(value) + (last ? "\"\n" : "\",\n");
}

}  // namespace

std::string antigravity_cli_create_request_text(const CreateRequest& request,
                                                const std::string& operation_id) {
  return std::string("{\n") + "  \"type\": \"" + kRequestType + "\",\n" +
         member("operation_id", operation_id) + "  \"provider\": \"antigravity_cli\",\n" +
         member("display_name", request.requested_name) +
         member("initial_message", request.initial_message) +
         member("expected_reply_to", request.expected_reply_to) +
         "  \"callback_expected\": " + (request.callback_expected ? "true" : "false") + ",\n" +
         member("model", request.model) + member("cwd", request.cwd, true) + "}\n";
}

bool write_antigravity_cli_create_request(const fs::path& path, const CreateRequest& request,
                                          const std::string& operation_id, std::string& error) {
  // Publishing needs the folder to exist, so it is made first. A set error converts to true and
  // ends the write.
  if (const platform::SysError made = platform::create_private_directories(path.parent_path())) {
    error = "could not create Antigravity CLI operation directory: " +
            platform::system_message(made.code);
    return false;
  }
  // Published whole, so the worker never reads half a request.
  try {
    publish_file_or_throw(path, antigravity_cli_create_request_text(request, operation_id),
                          "could not write Antigravity CLI create request");
  } catch (const std::runtime_error& failure) {
    error = failure.what();
    return false;
  }
  return true;
}

// Failure shows only in `error`, since a request is returned in every case; callers must test it
// before using the result.
CreateRequest read_antigravity_cli_create_request(const fs::path& path, std::string& operation_id,
                                                  std::string& error) {
  CreateRequest request;
  operation_id.clear();
  error.clear();
  const std::string text = read_file_text(path);
  // An empty file and one that yields no text get the same message.
  if (text.empty()) {
    error = "could not read Antigravity CLI create request: " + path.string();
    return request;
  }
  const std::optional<nlohmann::json> document = parse_untrusted_json(text);
  if (!document || json_member_text(*document, "type") != kRequestType) {
    error = "file is not an Antigravity CLI create request: " + path.string();
    return request;
  }
  operation_id = trim_ascii(json_member_text(*document, "operation_id"));
  // The file has no request id member of its own; the operation id fills both places.
  request.request_id = operation_id;
  request.provider = "antigravity_cli";
  request.requested_name = json_member_text(*document, "display_name");
  request.initial_message = json_member_text(*document, "initial_message");
  request.expected_reply_to = json_member_text(*document, "expected_reply_to");
  request.model = json_member_text(*document, "model");
  request.cwd = json_member_text(*document, "cwd");
  request.callback_expected = json_member_bool(*document, "callback_expected", false);
  // The reply address and the model may be empty. An incomplete request keeps the members that
  // were read, including its operation id, while the two failures above leave that id empty.
  if (operation_id.empty() || is_blank(request.requested_name) ||
      is_blank(request.initial_message) || is_blank(request.cwd)) {
    error = "Antigravity CLI create request is incomplete";
  }
  return request;
}

}  // namespace tamrel
