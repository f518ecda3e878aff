// Handlers of the MCP tools. Each writes exactly one reply for its request; an exception that
// escapes becomes the JSON-RPC error -32602 with its message.
#pragma once

#include <string>
#include <string_view>

#include "mcp/caller_identity.h"
#include "mcp/cli_run.h"
#include "mcp/host_config.h"

namespace tamrel {

void handle_mcp_whoami_tool(std::string_view id, std::string_view params,
                            const McpHostConfig& config);
void handle_mcp_send_tool(std::string_view id, std::string_view params,
                          const McpHostConfig& config);
void handle_mcp_create_tool(std::string_view id, std::string_view params,
                            const McpHostConfig& config);
void handle_mcp_relay_deliver_tool(std::string_view id, std::string_view params,
                                   const McpHostConfig& config);
void handle_mcp_command_tool(std::string_view id, std::string_view params,
                             std::string_view tool_name);

// Registers the calling chat as an agent through `registry add-agent`; a caller without a
// usable name or session is skipped with exit code 0.
CliRunResult register_mcp_sender(const McpCallerIdentity& identity);
std::string no_session_refusal_message(const McpCallerIdentity& identity, std::string_view action);

// The string a JSON text encodes when it is a quoted string, else the text trimmed.
std::string unquote_json_text(std::string_view text);

}  // namespace tamrel
