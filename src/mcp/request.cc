/*
 * Turns the text of one JSON-RPC message into its reply. handle_mcp_request parses the text,
 * settles the id and picks the method; a tool call goes on through route_mcp_tool_call to a
 * handler, which answers with send_mcp_result, and an exception from it becomes an error reply.
 * Both send functions log first, then release the log, then write the frame. The state shared
 * between calls is the id of the cancelled request, guarded by a mutex and looked at just before a
 * reply is built.
 */
#include "mcp/request.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "a2a/server/jsonrpc.h"
#include "foundation/json_text.h"
#include "foundation/jsonrpc_id.h"
#include "foundation/text.h"
#include "mcp/framing.h"
#include "mcp/server_log.h"
#include "mcp/tools.h"

namespace tamrel {
namespace {

// Must also be an entry of the list below, since it is what a client with an unlisted version is
// told to use.
constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";
// A client naming any other version is answered with the newest, as the protocol asks.
constexpr std::string_view kSupportedProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                           "2025-11-25"};

std::string framed_detail() {
  return current_request_framed() ? "true" : "false";
}

std::mutex& cancelled_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hold cancelled_mutex for as long as the returned reference is in use; the function itself does
// not lock.
std::string& cancelled_id() {
  static std::string id;
  return id;
}

// Ids are compared as JSON text, so the number 1 and the string "1" are different requests. Empty
// means that nothing is cancelled.
bool is_cancelled_reply(std::string_view id) {
  const std::lock_guard lock(cancelled_mutex());
  return !cancelled_id().empty() && cancelled_id() == id;
}

}  // namespace

// There is a single slot: a new id replaces the one before it, which is then no longer held back.
void cancel_mcp_reply(std::string id) {
  const std::lock_guard lock(cancelled_mutex());
  cancelled_id() = std::move(id);
}

std::string mcp_initialize_result_json(std::string_view params, const McpHostConfig& config) {
  // A missing version reads as empty text, is not in the list and so gets the default. A client
  // that asks for 2025-03-26 gets that version back.
  std::string version = trim_ascii(json_string_field(std::string(params), "protocolVersion"));
  if (std::find(std::begin(kSupportedProtocolVersions), std::end(kSupportedProtocolVersions),
                version) == std::end(kSupportedProtocolVersions)) {
    version = kDefaultProtocolVersion;
  }
  const std::string instructions =
      "Use these tools for Tamrel operations from " + host_label_for(config.host_kind) +
      ". For sending, use tamrel_send_message only. For creating chats, use tamrel_create_agent "
      "only. These typed tools require the host MCP session ID as the stable sender identity "
      "key; Tamrel resolves that key to the registered visible sender name before appending "
      "reply instructions. Do not construct raw tamrel send/create/relay argv, do not provide "
      "--from manually, and do not ask the chat to invent its own session id.";
  return "{\"protocolVersion\":\"" + json_escape(version) +
         "\",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"" +
         json_escape("Tamrel MCP") + "\",\"version\":\"" + json_escape("0.1.0") +
         "\"},\"instructions\":\"" + json_escape(instructions) + "\"}";
}

// Both arguments go into the envelope unescaped, so they must already be valid JSON. A string id
// has to come with its quotes.
void send_mcp_result(std::string_view id, std::string_view result) {
  if (id.empty()) {
    append_mcp_server_log("response_skipped_missing_id", nullptr);
    return;
  }
  // This is the last look at the cancellation; one that arrives after it no longer stops the
  // reply.
  if (is_cancelled_reply(id)) {
    append_mcp_server_log("response_skipped_cancelled", nullptr, "", id);
    return;
  }
  append_mcp_server_log(
      "response_sent", nullptr, "", id,
      "kind=result bytes=" + std::to_string(result.size()) + " framed=" + framed_detail());
  std::string envelope = "{\"jsonrpc\":\"2.0\",\"id\":";
  envelope += id;
  envelope += ",\"result\":";
  envelope += result;
  envelope += "}";
  // The log has the lines before the answer: a host that has its answer may end the server.
  release_mcp_server_log();
  write_mcp_frame(envelope);
}

// Unlike a result, the message is plain text and is escaped here. The id "null" is not empty, so
// errors for requests without a usable id are still written.
void send_mcp_error(std::string_view id, std::int32_t code, std::string_view message) {
  if (id.empty()) {
    append_mcp_server_log("error_response_skipped_missing_id", nullptr, "", "", message);
    return;
  }
  if (is_cancelled_reply(id)) {
    append_mcp_server_log("response_skipped_cancelled", nullptr, "", id, message);
    return;
  }
  append_mcp_server_log("error_response_sent", nullptr, "", id,
                        "code=" + std::to_string(code) + " message=" + std::string(message));
  std::string envelope = "{\"jsonrpc\":\"2.0\",\"id\":";
  envelope += id;
  envelope += ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" +
              json_escape(message) + "\"}}";
  // The log is let go before the write, for the same reason as in send_mcp_result.
  release_mcp_server_log();
  write_mcp_frame(envelope);
}

void route_mcp_tool_call(std::string_view id, std::string_view params,
                         const McpHostConfig& config) {
  const std::string name = json_string_field(std::string(params), "name");
  // Runs ahead of the choice of handler, so an argument of the wrong type is refused before any
  // tool has had an effect.
  check_mcp_tool_argument_types(name, json_string_member_or_empty(params, "arguments"));
  if (name == "tamrel_whoami") {
    handle_mcp_whoami_tool(id, params, config);
  } else if (name == "tamrel_send_message") {
    handle_mcp_send_tool(id, params, config);
  } else if (name == "tamrel_create_agent") {
    handle_mcp_create_tool(id, params, config);
  } else if (name == "tamrel_relay_deliver") {
    handle_mcp_relay_deliver_tool(id, params, config);
  } else {
    // Takes the remaining names, unknown ones included; the handler throws for those, and the
    // caller answers with an error.
    handle_mcp_command_tool(id, params, name);
  }
}

void handle_mcp_request(std::string_view text, const McpHostConfig& config) {
  const std::optional<nlohmann::json> document = parse_untrusted_json(text);
  if (!document || !document->is_object()) {
    // Batches left the protocol; neither they nor broken text have an id to answer to.
    append_mcp_server_log("request_received", &config, "", "null",
                          "bytes=" + std::to_string(text.size()));
    // Text that does not parse gets -32700; valid JSON that is no object, such as [], gets -32600.
    if (!document) {
      send_mcp_error("null", -32700, "Parse error");
    } else {
      send_mcp_error("null", -32600, "Invalid Request");
    }
    return;
  }
  // Read from the document parsed above, not from the text again.
  const auto member_json = [&](const char* name) {
    const auto member = document->find(name);
    // An absent member gives empty text, whereas an explicit null gives the text null, so the two
    // stay distinct.
    return member == document->end() ? std::string() : member->dump();
  };
  // An integer id beyond 64 bits keeps its digits: a client matches answers by them.
  const auto id_member = document->find("id");
  const std::string id =
      id_member == document->end() ? std::string() : jsonrpc_exact_id_json(&*id_member, text);
  const std::string method = json_member_text(*document, "method");
  const std::string params = member_json("params");
  append_mcp_server_log("request_received", &config, method, id,
                        "bytes=" + std::to_string(text.size()));
  // An id that is no string, integer or null cannot be matched to its answer.
  if (id_member != document->end() && !is_valid_jsonrpc_id_text(id)) {
    send_mcp_error("null", -32600, "Invalid Request");
    return;
  }
  if (method == "initialize") {
    send_mcp_result(id, mcp_initialize_result_json(params, config));
  } else if (method == "ping") {
    send_mcp_result(id, "{}");
  } else if (method == "tools/list") {
    // Before the answer: a host that has its answer may end the server at once.
    publish_mcp_readiness_marker(config);
    send_mcp_result(id, mcp_tools_list_json());
  } else if (method == "tools/call") {
    // Only tool calls are guarded here. An exception from one of the other methods leaves this
    // function and is the caller's to handle.
    try {
      route_mcp_tool_call(id, params, config);
    } catch (const std::exception& e) {
      send_mcp_error(id, -32602, e.what());
    }
  } else if (!id.empty()) {
    send_mcp_error(id, -32601, "Method not found: " + method);
  }
}

}  // namespace tamrel
