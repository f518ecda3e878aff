// JSON-RPC request handling of the MCP server: the four methods it implements, the reply
// envelopes, and the fixed table of tools agents see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/host_config.h"

namespace tamrel {

// Writes at most one reply; throws only for failures outside a tool call.
void handle_mcp_request(std::string_view text, const McpHostConfig& config);

void route_mcp_tool_call(std::string_view id, std::string_view params, const McpHostConfig& config);

// An empty id marks a notification: nothing is written. Nor is anything written for the id
// the client cancelled (`cancel_mcp_reply`).
void send_mcp_result(std::string_view id, std::string_view result);
void send_mcp_error(std::string_view id, std::int32_t code, std::string_view message);
// The request of this id (its JSON text) was cancelled by the client while it ran: its answer is
// not sent, as the protocol asks. Empty clears it.
void cancel_mcp_reply(std::string id);

std::string mcp_tools_list_json();
// Throws, naming the argument, when a tool's argument has another JSON type than the tools list
// announces; null counts as absent, and names outside the list are left to the handler.
void check_mcp_tool_argument_types(std::string_view tool_name, std::string_view arguments);
std::string mcp_initialize_result_json(std::string_view params, const McpHostConfig& config);

}  // namespace tamrel
